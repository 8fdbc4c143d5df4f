// The pure parts of the dialog engine: agent choice, transcript numbering/replacement and merge.
#include <gtest/gtest.h>

#include "dialog/round_robin.h"
#include "dialog/texts.h"
#include "dialog/transcript.h"

namespace kiv::dialog {
namespace {

std::vector<std::string> Picks(std::vector<DialogCustomer>& agents, int n) {
  std::vector<DialogCustomer*> c;
  for (auto& a : agents) c.push_back(&a);
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(ChooseCustomer(c)->UniqueId);
  return out;
}

TEST(RoundRobin, Choice) {
  struct Case {
    const char* name;
    std::vector<int> weights;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"two online agents alternate", {1, 1}, {"a", "b", "a", "b", "a", "b"}},
      {"busy next to online: online gets all", {0, 1}, {"b", "b", "b", "b"}},
      {"only busy agents still get dialogs", {0, 0}, {"a", "a", "a"}},
      {"three agents rotate", {1, 1, 1}, {"a", "b", "c", "a", "b", "c"}},
  };
  for (const auto& tc : cases) {
    std::vector<DialogCustomer> agents;
    for (size_t i = 0; i < tc.weights.size(); ++i)
      agents.push_back({tc.weights[i], 0, std::string(1, char('a' + i)), {}});
    EXPECT_EQ(Picks(agents, int(tc.want.size())), tc.want) << tc.name;
  }
  EXPECT_EQ(ChooseCustomer({}), nullptr);
}

Msg M(int type, std::string content, std::string uniqueId = {}) {
  Msg m;
  m.Type = type;
  m.Content = std::move(content);
  m.UniqueId = std::move(uniqueId);
  return m;
}

TEST(Transcript, ReplacementByUniqueIdKeepsNumberAndPlace) {
  Transcript t;
  auto add = [&](Msg m) {
    m.MsgId = t.Number();
    return t.Store(m);
  };
  EXPECT_TRUE(add(M(1, "hi")));
  EXPECT_TRUE(add(M(2, "wait 2", "waitQueue")));
  EXPECT_TRUE(add(M(1, "still there?")));
  Msg r = M(2, "wait 1", "waitQueue");
  r.Code = "tips";
  EXPECT_FALSE(add(r));  // replaced in place
  ASSERT_EQ(t.Size(), 3u);
  EXPECT_EQ(t.Messages()[1].Content, "wait 1");
  EXPECT_EQ(t.Messages()[1].Code, "tips");
  EXPECT_EQ(t.Messages()[1].MsgId, 2);
  EXPECT_EQ(t.LastNumber(), 4);  // the replacing message still took a number
  EXPECT_EQ(t.LatestDialog()->Content(), "still there?");
  EXPECT_EQ(t.Latest()->Content(), "still there?");
}

// Entries keep code and content in one block and their sender as an index into the transcript's
// senders: every message must read back with its own sender, code and content.
TEST(Transcript, EachMessageKeepsItsSenderCodeAndContent) {
  struct Case {
    std::string uid, code, content;
  };
  const std::string longText(3000, 'x');
  const Case cases[] = {
      {"visitor", "", "hi"},   {"agent7", "", "hello"}, {"", "tips", "agent7 is here"},
      {"visitor", "res", ""},  {"", "", ""},            {"visitor", "", longText},
      {"agent8", "options", "which one?"},               {"agent7", "", "again"},
  };
  Transcript t;
  for (const auto& c : cases) {
    Msg m = M(1, c.content);
    m.Code = c.code;
    m.SenderUid = c.uid;
    m.MsgId = t.Number();
    t.Store(m);
    EXPECT_EQ(t.SenderUid(*t.Latest()), c.uid);
  }
  auto all = t.Messages();
  ASSERT_EQ(all.size(), std::size(cases));
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].SenderUid, cases[i].uid) << i;
    EXPECT_EQ(all[i].Code, cases[i].code) << i;
    EXPECT_EQ(all[i].Content, cases[i].content) << i;
    EXPECT_EQ(all[i].MsgId, int64_t(i + 1)) << i;
  }
  EXPECT_EQ(t.Bytes(), [&] {
    size_t n = 0;
    for (const auto& c : cases) n += c.code.size() + c.content.size();
    return n;
  }());

  // The same unique id on another connection is another sender (its JSON form is that connection's).
  auto first = std::make_shared<const int>(1), second = std::make_shared<const int>(2);
  Transcript u;
  for (const auto& ref : {first, second, first}) {
    Msg m = M(1, "x");
    m.SenderUid = "visitor";
    m.Sender = ref;
    m.MsgId = u.Number();
    u.Store(m);
    EXPECT_EQ(u.SenderUid(*u.Latest()), "visitor");
  }
  EXPECT_EQ(first.use_count(), 2);  // one reference held for two messages
  EXPECT_EQ(second.use_count(), 2);
  u.Clear();
  EXPECT_EQ(first.use_count(), 1);
}

std::vector<Msg> Numbered(std::initializer_list<int64_t> ids) {
  std::vector<Msg> v;
  for (auto id : ids) {
    Msg m = M(1, "m" + std::to_string(id));
    m.MsgId = id;
    v.push_back(m);
  }
  return v;
}

std::vector<int64_t> Ids(const Transcript& t) {
  std::vector<int64_t> v;
  for (const auto& m : t.Messages()) v.push_back(m.MsgId);
  return v;
}

TEST(Transcript, MergeStored) {
  struct Case {
    const char* name;
    std::vector<Msg> memory, stored;
    std::vector<int64_t> want;
    int64_t next;
  };
  const Case cases[] = {
      {"empty memory continues the stored history", {}, Numbered({1, 2, 3}), {1, 2, 3}, 4},
      {"saving twice appends nothing", Numbered({1, 2, 3}), Numbered({1, 2, 3}), {1, 2, 3}, 4},
      {"new messages appended after the stored ones", Numbered({1, 2, 3, 4, 5}), Numbered({1, 2, 3}),
       {1, 2, 3, 4, 5}, 6},
      {"numbers continued after a restart", Numbered({4, 5}), Numbered({1, 2, 3}), {1, 2, 3, 4, 5}, 6},
      {"no stored transcript keeps memory", Numbered({1, 2}), {}, {1, 2}, 3},
  };
  for (const auto& tc : cases) {
    Transcript t;
    for (const auto& m : tc.memory) {
      t.ContinueAfter(m.MsgId - 1);
      Msg c = m;
      c.MsgId = t.Number();
      t.Store(c);
    }
    t.MergeStored(tc.stored);
    EXPECT_EQ(Ids(t), tc.want) << tc.name;
    EXPECT_EQ(t.Number(), tc.next) << tc.name;
    EXPECT_NE(t.LatestDialog(), nullptr) << tc.name;
  }
}

// A live dialog is saved every few seconds and the stored copy merged back: the copies carry their
// sender's JSON text, the memory entries only a reference to it. The transcript must not swell to the
// copies' size with every save.
TEST(Transcript, PeriodicMergeKeepsMemoryEntries) {
  Transcript t;
  auto sender = std::make_shared<const int>(7);
  std::vector<std::string> said;
  auto say = [&](const char* text) {
    said.push_back(text);
    Msg m = M(1, text);
    m.MsgId = t.Number();
    m.Sender = sender;
    t.Store(m);
  };
  say("hello");
  say("anyone?");
  const size_t compact = t.Bytes();
  const std::string senderJson = "{\"uniqueId\":\"" + std::string(1000, 'u') + "\"}";
  // As decoded from the record: the sender's JSON text, no reference.
  auto storedCopy = [&] {
    std::vector<Msg> v;
    for (size_t i = 0; i < said.size(); ++i) {
      Msg m = M(1, said[i]);
      m.MsgId = int64_t(i + 1);
      m.SendClient = json::Raw{senderJson};
      v.push_back(std::move(m));
    }
    return v;
  };
  for (int save = 0; save < 5; ++save) t.MergeStored(storedCopy());
  EXPECT_EQ(t.Bytes(), compact);
  say("still there");
  t.MergeStored(storedCopy());
  EXPECT_EQ(t.Size(), 3u);
  EXPECT_EQ(t.Latest()->MsgId, 3);
  EXPECT_EQ(t.Latest()->Content(), "still there");
  EXPECT_EQ(t.Bytes(), compact + std::string("still there").size());

  // Messages only the stored copy has (a dialog recreated after a restart) are taken from it.
  Transcript fresh;
  fresh.MergeStored(storedCopy());
  EXPECT_EQ(Ids(fresh), (std::vector<int64_t>{1, 2, 3}));
  EXPECT_GT(fresh.Bytes(), 3 * senderJson.size());
}

TEST(Msg, WireForm) {
  Msg m = M(2, "<b>", "");
  m.MsgId = 3;
  m.Code = "tips";
  m.SenderUid = "visitor";
  std::string s = json::Encode(m);
  EXPECT_EQ(s, R"({"msgId":3,"type":2,"code":"tips","content":"\u003cb\u003e","uniqueId":"","sendAt":"0001-01-01T00:00:00Z"})");
  Msg d;
  ASSERT_TRUE(json::Decode(R"({"type":1,"content":"x","dialogId":"s.v","sendClient":{"uniqueId":"u"}})", d).ok());
  EXPECT_EQ(d.DialogId, "s.v");
  EXPECT_EQ(d.SendClient.text, R"({"uniqueId":"u"})");
}

// Channel texts come from the back office: only the first %d is ours to fill, nothing is a format.
TEST(Texts, FormatCount) {
  const std::pair<const char*, const char*> cases[] = {
      {"人工客服繁忙，还需等待 %d 人", "人工客服繁忙，还需等待 3 人"},
      {"%d and %d", "3 and %d"},
      {"%s %n %x", "%s %n %x"},
      {"no count", "no count"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(FormatCount(in, 3), want) << in;
}

}  // namespace
}  // namespace kiv::dialog
