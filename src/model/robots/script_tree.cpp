/*
 * Turns a script's JSON text into a flat list of nodes, parents first. A stack of pending nodes
 * takes the place of recursion: each popped node is checked and read, its options become pending
 * nodes one level deeper, and the node joins the result. The first malformed field ends the run
 * with an error and no nodes.
 */
#include "model/robots/script_tree.h"

#include <boost/json.hpp>

namespace kiv::model::robots {
namespace {

namespace bj = boost::json;

Status Bad(std::string_view why) { return Status::Error("脚本数据格式错误: " + std::string(why)); }

// An absent or null field leaves out untouched and counts as success; a value of another type than
// string is refused.
Status Text(const bj::object& o, std::string_view key, std::string& out) {
  auto* v = o.if_contains(key);
  if (!v || v->is_null()) return Status::Ok();
  if (!v->is_string()) return Bad(std::string(key) + " 不是文本");
  out = std::string(v->as_string());
  return Status::Ok();
}

// The node pointer refers into the parsed document, so an entry is usable only while root in
// DecodeScriptTree lives unchanged.
struct Pending {
  const bj::object* node;
  std::string fullKey;
  int depth;
};

}  // namespace

Result<std::vector<ScriptNode>> DecodeScriptTree(std::string_view data, std::string_view event) {
  Result<std::vector<ScriptNode>> out;
  if (data.empty()) return out;
  bj::parse_options opts;
  // Each level is an object and its options list; a little room so the limit below speaks first.
  opts.max_depth = 2 * kMaxScriptDepth + 4;
  std::error_code ec;
  bj::value root = bj::parse(bj::string_view(data.data(), data.size()), ec, {}, opts);
  if (ec == bj::error::too_deep) return {Status::Error("脚本层级不能超过32层"), {}};
  if (ec) return {Bad(ec.message()), {}};
  if (root.is_null()) return out;
  if (!root.is_object()) return {Bad("根节点不是对象"), {}};

  std::vector<Pending> stack;
  std::string rootKey;
  if (Status st = Text(root.as_object(), "key", rootKey); !st.ok()) return {st, {}};
  stack.push_back({&root.as_object(), std::string(event) + "/" + rootKey, 1});
  while (!stack.empty()) {
    Pending p = std::move(stack.back());
    stack.pop_back();
    // The parser lets 2 * 32 + 4 = 68 nesting levels through, so a node on level 33, at nesting
    // 65, parses and is caught here.
    if (p.depth > kMaxScriptDepth) return {Status::Error("脚本层级不能超过32层"), {}};
    const bj::object& o = *p.node;
    ScriptNode n;
    n.FullKey = std::move(p.fullKey);
    Status st = Text(o, "key", n.Key);
    if (st.ok()) st = Text(o, "msg", n.Msg);
    if (st.ok()) st = Text(o, "text", n.Text);
    if (st.ok()) st = Text(o, "afm", n.Afm);
    if (!st.ok()) return {st, {}};
    if (auto* v = o.if_contains("afp"); v && !v->is_null()) {
      if (!v->is_int64() && !v->is_uint64()) return {Bad("afp 不是整数"), {}};
      n.Afp = int(v->to_number<int64_t>());
    }
    if (auto* v = o.if_contains("tplMsg"); v && !v->is_null()) {
      if (!v->is_array()) return {Bad("tplMsg 不是列表"), {}};
      for (auto& id : v->as_array()) {
        // The parser yields uint64 only for numbers too large for int64, so both forms are
        // accepted; a negative id or a fraction refuses the whole tree.
        if (id.is_uint64() || (id.is_int64() && id.as_int64() >= 0)) n.TplMsg.push_back(id.to_number<uint64_t>());
        else return {Bad("tplMsg 不是ID列表"), {}};
      }
    }
    std::vector<Pending> children;
    if (auto* v = o.if_contains("options"); v && !v->is_null()) {
      if (!v->is_array()) return {Bad("options 不是列表"), {}};
      n.HasOptions = true;
      for (auto& c : v->as_array()) {
        if (!c.is_object()) return {Bad("选项不是对象"), {}};
        ScriptOption opt;
        const bj::object& co = c.as_object();
        Status cs = Text(co, "key", opt.Key);
        if (cs.ok()) cs = Text(co, "msg", opt.Msg);
        if (cs.ok()) cs = Text(co, "text", opt.Text);
        if (!cs.ok()) return {cs, {}};
        // Has to run before n is moved into the result, as the child's key extends n.FullKey:
        // event "e", root "a" and option "b" give "e/a/b".
        children.push_back({&co, n.FullKey + "/" + opt.Key, p.depth + 1});
        n.Options.push_back(std::move(opt));
      }
    }
    out.value.push_back(std::move(n));
    // Reversed, so siblings come out in their order.
    for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(std::move(*it));
  }
  return out;
}

}  // namespace kiv::model::robots
