#pragma once
// A script's tree of nodes (the JSON column scripts.data), read into a flat list: every node under
// its full key (parent's full key + "/" + its key), with what its options offer. Read iteratively
// and refused beyond a nesting limit, so no stored or submitted tree can exhaust the stack.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/status.h"

namespace kiv::model::robots {

// The action on the visitor's answer to a node.
enum AfpMethod : int {
  AfpNothing = 1,
  AfpSendMsg = 2,
  AfpBindUser = 3,
  AfpWorkOrder = 4,
  AfpSendForm = 5,
  AfpSendToRESTServer = 9,
};

inline constexpr int kMaxScriptDepth = 32;  // node levels, the root being level 1

struct ScriptOption {
  std::string Key, Msg, Text;
};

struct ScriptNode {
  std::string FullKey;
  std::string Key;
  std::string Msg;
  std::vector<uint64_t> TplMsg;
  std::string Text;
  bool HasOptions = false;  // an "options" list is present (possibly empty)
  std::vector<ScriptOption> Options;
  int Afp = 0;
  std::string Afm;
};

// The nodes of the tree, root first (parents before their children). `event` is the bound event's
// key: the root's full key is event + "/" + the root's key. Empty or null data: no nodes.
// Errors: "脚本数据格式错误: ..." and "脚本层级不能超过32层".
Result<std::vector<ScriptNode>> DecodeScriptTree(std::string_view data, std::string_view event);

}  // namespace kiv::model::robots
