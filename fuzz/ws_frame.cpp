// One WebSocket request frame, as any connection may send it: the dispatcher reads "action" and
// "params" straight from the text, a handler reads its arguments at dotted paths and binds them to a
// record with rules. Nothing may fail but with an answer, and the action and parameters read from
// well-formed JSON are the ones a full parser sees.
#include <boost/json/serialize.hpp>

#include <optional>
#include <vector>

#include "fuzz.h"
#include "util/json.h"
#include "util/json_path.h"
#include "util/validate.h"
#include "ws/context.h"
#include "ws/dispatcher.h"
#include "ws/fake_client.h"
#include "ws/action_table.h"

namespace {

namespace bj = boost::json;
using namespace kiv;

struct Item {
  uint64_t Id = 0;
  std::string Title;
  KIV_FIELDS(Item, KIV_FIELD(Id, "id"), KIV_FIELD(Title, "title"))
  KIV_RULES(KIV_RULE(Title, "标题", "required"))
};

struct Params {
  std::string Name, Password;
  int64_t Count = 0;
  bool On = false;
  std::vector<uint64_t> Ids;
  std::optional<Item> Item;
  std::vector<struct Item> Items;
  KIV_FIELDS(Params, KIV_FIELD(Name, "name"), KIV_FIELD(Password, "password"), KIV_FIELD(Count, "count"),
             KIV_FIELD(On, "on"), KIV_FIELD(Ids, "ids"), KIV_FIELD(Item, "item"), KIV_FIELD(Items, "items"))
  KIV_RULES(KIV_RULE(Name, "名称", "omitempty"), KIV_RULE(Password, "密码", "required_with=Name"),
            KIV_RULE(Item, "条目", "omitempty"))
};

// Reads arguments the ways the handlers do and answers what it read.
void ReadEverything(ws::Context& c) {
  static const char* kPaths[] = {"", "name", "count", "on", "id", "p", "limit", "ids.0", "ids.1",
                                 "item.title", "items.0.id", "a\\.b", "0", "x.y.z"};
  json::H out;
  for (const char* path : kPaths) {
    jsonpath::Value v = c.Value(path);
    (void)v.String();
    (void)v.Number();
    (void)v.Bool();
    out[path] = c.GetInt(path);
  }
  out["id"] = c.GetId("id");
  out["range"] = c.GetRangeInt("count", -5, 5);
  out["min"] = c.GetMinInt("count", 1);
  protocol::Page page = c.GetPage(100);
  KIV_FUZZ_CHECK(page.P >= 1 && page.Limit >= 1 && page.Limit <= 100, c.Params());
  Params p;
  if (Status st = c.BindingJson(p); !st.ok()) return c.SendCode(2, st.message());
  c.Send(out);
}

std::shared_ptr<ws::testing::FakeClient> Conn() {
  static const auto conn = [] {
    kiv::fuzz::QuietLog();
    ws::ResetActionsForTest();
    ws::Add({}, "fuzz.read", {ReadEverything});
    static const ws::Route rows[] = {{"fuzz.bound", ws::Gate::Bound, ReadEverything},
                                     {"fuzz.super", ws::Gate::Super, ReadEverything}};
    ws::Register(rows);
    return std::make_shared<ws::testing::FakeClient>();
  }();
  return conn;
}

const bj::value* Member(const bj::value& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.get_object().find(key);
  return it == v.get_object().end() ? nullptr : &it->value();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view frame = kiv::fuzz::Text(data, size);
  auto conn = Conn();
  // Requests a second apart: the request limit is not what is tried here.
  static Time now = std::chrono::system_clock::now();
  now += std::chrono::seconds(1);
  conn->Clear();
  ws::Dispatch(conn, frame, now);
  auto sent = conn->Sent();
  KIV_FUZZ_CHECK(sent.size() == 1, std::to_string(sent.size()) + " answers");
  auto answer = json::Parse(sent[0]);
  KIV_FUZZ_CHECK(answer.ok() && Member(answer.value, "code"), sent[0]);

  // What the frame reader takes from well-formed JSON is what a parser sees. (A key given twice is
  // read at its first place by the reader and at its last by the parser; such frames are not compared.)
  auto tree = json::Parse(frame);
  if (!tree.ok() || !tree.value.is_object()) return 0;
  size_t actions = 0, params = 0;
  for (size_t i = 0; i < frame.size(); ++i) {
    if (frame.substr(i, 8) == "\"action\"") ++actions;
    if (frame.substr(i, 8) == "\"params\"") ++params;
  }
  const bj::value* action = Member(tree.value, "action");
  jsonpath::Value readAction = jsonpath::Get(frame, "action");
  if (actions == 1) {
    KIV_FUZZ_CHECK(readAction.Exists() == (action != nullptr), frame);
    if (action && action->is_string()) KIV_FUZZ_CHECK(readAction.String() == action->get_string(), frame);
  }
  const bj::value* param = Member(tree.value, "params");
  jsonpath::Value readParams = jsonpath::Get(frame, "params");
  if (params == 1 && param) {
    KIV_FUZZ_CHECK(readParams.Exists(), frame);
    auto again = json::Parse(readParams.raw);
    KIV_FUZZ_CHECK(again.ok() && again.value == *param, std::string(readParams.raw));
  }
  return 0;
}
