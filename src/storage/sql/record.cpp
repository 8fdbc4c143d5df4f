#include "storage/sql/record.h"

namespace kiv::sql::detail {

std::vector<int> PlanColumns(const std::vector<Leaf>& leaves, const Rows& rows, std::string_view prefix) {
  std::vector<int> plan(rows.columns.size(), -1);
  std::vector<char> taken(leaves.size(), 0);
  auto baseOf = [&](std::string_view table) {
    if (!prefix.empty() && table.substr(0, prefix.size()) == prefix) table.remove_prefix(prefix.size());
    return table;
  };
  // Three passes, most specific first: same table and name; a leaf of no table with that name
  // (short records such as a user's four public columns); any free leaf with that name (expressions,
  // aliases) whose table has no member in the record.
  auto known = [&](std::string_view table) {
    for (const auto& l : leaves)
      if (!table.empty() && l.table == table) return true;
    return false;
  };
  for (int pass = 0; pass < 3; ++pass) {
    for (std::size_t c = 0; c < rows.columns.size(); ++c) {
      if (plan[c] >= 0) continue;
      std::string_view name = rows.columns[c];
      std::string_view table = c < rows.tables.size() ? baseOf(rows.tables[c]) : std::string_view();
      for (std::size_t j = 0; j < leaves.size(); ++j) {
        if (taken[j] || leaves[j].column != name) continue;
        bool match = pass == 0   ? !table.empty() && leaves[j].table == table
                     : pass == 1 ? leaves[j].table.empty()
                                 : !known(table);
        if (!match) continue;
        plan[c] = int(j);
        taken[j] = 1;
        break;
      }
    }
  }
  return plan;
}

namespace {

// True when the text has nothing the wire form would change: no blanks outside strings, no "<",
// ">", "&", U+2028 or U+2029 anywhere.
bool LooksWireForm(std::string_view t) {
  bool inString = false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    if (c == '<' || c == '>' || c == '&') return false;
    if (c == '\xE2' && i + 2 < t.size() && t[i + 1] == '\x80' && (t[i + 2] == '\xA8' || t[i + 2] == '\xA9'))
      return false;
    if (inString) {
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      return false;
    }
  }
  return true;
}

}  // namespace

json::Raw ColumnJson(std::string text) {
  if (LooksWireForm(text)) return json::Raw{std::move(text)};
  auto r = json::RawFromText(text);
  if (!r.status.ok()) return json::Raw{std::move(text)};
  return std::move(r.value);
}

}  // namespace kiv::sql::detail
