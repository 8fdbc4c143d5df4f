/*
 * Evaluates the rule tags of record fields and words a failure as a message, next to a few text
 * and number checks. CheckTags appends at most one failure per call, and Translate words it in the
 * language set by InitTranslator. That choice is shared by the whole process, both managers
 * included; if none was made, the first Translate settles on zh.
 */
#include "util/validate.h"

#include <charconv>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "util/log.h"

namespace kiv::validate {
namespace {

struct Translator {
  std::string locale = "zh";
};

std::once_flag once;
Translator* translator = nullptr;

const Translator& Current() {
  if (!translator) InitTranslator("zh");
  return *translator;
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  while (true) {
    size_t p = s.find(sep);
    std::string_view piece = s.substr(0, p);
    if (!piece.empty()) out.push_back(piece);
    if (p == std::string_view::npos) break;
    s.remove_prefix(p + 1);
  }
  return out;
}

}  // namespace

void InitTranslator(std::string_view locale) {
  // The object is never freed, so references from Current stay valid until the process ends. An
  // unsupported locale ends the process here.
  std::call_once(once, [&] {
    std::string l;
    for (char c : locale) l += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (l != "zh" && l != "en") {
      log::PrintRed(fmt::format("uni.GetTranslator({}) failed", locale));
      std::exit(0);
    }
    translator = new Translator{l};
  });
}

namespace detail {

bool CheckTags(const RuleInfo& r, std::string_view key, bool zero, const Siblings& s, std::vector<Failure>& out,
               Status& err) {
  for (std::string_view tag : Split(r.tags, ',')) {
    std::string_view name = tag, param;
    if (size_t eq = tag.find('='); eq != std::string_view::npos) {
      name = tag.substr(0, eq);
      param = tag.substr(eq + 1);
    }
    bool failed = false;
    if (name == "omitempty") {
      // The tags after this one stay unread, so its place matters: rules listed before it still
      // apply to an empty value.
      if (zero) return true;
      continue;
    } else if (name == "required") {
      failed = zero;
    } else if (name == "required_with") {
      bool any = false;
      // A name that matches no described field counts as empty (see RecordSiblings), so it cannot
      // trigger this rule.
      for (auto other : Split(param, ' ')) any = any || !s.Zero(other);
      failed = any && zero;
    } else if (name == "required_without") {
      bool any = false;
      for (auto other : Split(param, ' ')) any = any || s.Zero(other);
      failed = any && zero;
    } else {
      err = Status::Error(fmt::format("未知的校验规则 {}", name));
      // False means the check itself could not be done; a failed rule returns true and shows only
      // as growth of `out`.
      return false;
    }
    if (failed) {
      out.push_back({std::string(r.name), std::string(key), std::string(r.label), std::string(name),
                     std::string(param)});
      return true;  // the first failing rule of a field is the one reported
    }
  }
  return true;
}

}  // namespace detail

Status Manager::Translate(const detail::Failure& f) const {
  const auto& t = Current();
  std::string display;
  if (t.locale == "zh") {
    display = f.label;
  } else if (f.key != "-") {
    display = f.key;
  }
  // Every supported rule is a "required" kind of rule and shares its message.
  std::string_view pattern = t.locale == "zh" ? "{0}为必填字段" : "{0} is a required field";
  std::string msg(pattern);
  msg.replace(msg.find("{0}"), 3, display);
  return Status::Error(msg);
}

const Manager& Normal() {
  static const Manager m;
  return m;
}

const Manager& GinBinding() {
  static const Manager m;
  return m;
}

Status GinValidator() {
  InitTranslator("zh");
  return Status::Ok();
}


size_t Utf8Length(std::string_view s) {
  size_t n = 0;
  // Continuation bytes look like 10xxxxxx. Of the bytes C3 A9, the first masks to 0xC0 and counts,
  // the second to 0x80 and does not, giving 1.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

Status CheckLength(std::string_view v, size_t most, std::string_view label) {
  if (Utf8Length(v) <= most) return Status::Ok();
  return Status::Error(std::string(label) + "不能超过" + std::to_string(most) + "个字符");
}

bool ParseInt(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  const char* b = s.data();
  if (*b == '+') ++b;
  // from_chars takes no leading plus, hence the step above. For 12a it stores 12 before the end
  // check fails, so `out` means nothing when the result is false.
  auto [p, ec] = std::from_chars(b, s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace kiv::validate
