// The module graph: every include of another module follows the CMake DEPS, the DEPS point down
// the layers of docs/ARCHITECTURE.md and form no cycle, no DEPS entry is stale, and includes stand
// at the top of their files. The checker runs on the real tree and on small made-up trees that
// show each fault.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace kiv::test {
namespace {

namespace fs = std::filesystem;

// The layers, lowest first: a module may depend on modules of lower layers only, and on modules
// of its own top folder (util/captcha on util, storage on storage/sql) except between app/ areas.
const std::map<std::string, int> kLayers = {
    {"util", 0},  {"config", 1}, {"protocol", 2}, {"web", 2},    {"storage", 3},
    {"tables", 4}, {"model", 5},  {"ws", 6},       {"http", 6},   {"push", 6},
    {"dialog", 7}, {"robot", 8},  {"platforms", 9}, {"app", 10}, {"discover", 10},
    {"upgrade", 10}, {"router", 11}, {"cmd", 12},
};

struct Module {
  std::string dir;
  std::vector<std::string> deps;
};
using Graph = std::map<std::string, Module>;

// A source file: its path under src/ and its text.
struct Source {
  std::string path;
  std::string text;
};

std::string TopFolder(const std::string& dir) { return dir.substr(0, dir.find('/')); }

Graph ParseGraph(std::istream& in) {
  Graph g;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string name, dir, dep;
    if (!(words >> name >> dir)) continue;
    Module m{dir, {}};
    while (words >> dep) m.deps.push_back(dep);
    g[name] = std::move(m);
  }
  return g;
}

// The module whose folder holds the file: the longest module folder that is a prefix of its folder.
std::string ModuleOf(const Graph& g, const std::string& path) {
  std::string dir = fs::path(path).parent_path().string();
  while (!dir.empty()) {
    for (const auto& [name, m] : g) {
      if (m.dir == dir) return name;
    }
    dir = fs::path(dir).parent_path().string();
  }
  return {};
}

std::set<std::string> Reachable(const Graph& g, const std::string& from) {
  std::set<std::string> seen;
  std::function<void(const std::string&)> walk = [&](const std::string& n) {
    auto it = g.find(n);
    if (it == g.end()) return;
    for (const auto& d : it->second.deps) {
      if (seen.insert(d).second) walk(d);
    }
  };
  walk(from);
  return seen;
}

// Every fault, one line each, in a stable order.
std::vector<std::string> Check(const Graph& g, const std::vector<Source>& sources) {
  std::vector<std::string> faults;
  // The DEPS edges: known modules, down the layers, no cycle.
  for (const auto& [name, m] : g) {
    std::string top = TopFolder(m.dir);
    auto layer = kLayers.find(top);
    if (layer == kLayers.end()) {
      faults.push_back(name + ": folder " + top + " has no layer in the module graph");
      continue;
    }
    for (const auto& d : m.deps) {
      auto dm = g.find(d);
      if (dm == g.end()) {
        faults.push_back(name + ": depends on unknown module " + d);
        continue;
      }
      std::string dtop = TopFolder(dm->second.dir);
      auto dlayer = kLayers.find(dtop);
      if (dlayer == kLayers.end()) continue;
      if (dtop == top) {
        if (top == "app") faults.push_back(name + ": depends on its sibling area " + d);
      } else if (dlayer->second >= layer->second) {
        faults.push_back(name + ": depends on " + d + ", which is not below it");
      }
    }
    if (Reachable(g, name).count(name)) faults.push_back(name + ": depends on itself through its DEPS (a cycle)");
  }
  // The includes.
  static const std::regex kInclude(R"(^\s*#\s*include\s*"([^"]+)\")");
  std::map<std::string, std::set<std::string>> used;  // module -> modules it includes
  std::set<std::string> withSources;
  for (const auto& src : sources) {
    std::string own = ModuleOf(g, src.path);
    if (own.empty()) continue;
    withSources.insert(own);
    auto reach = Reachable(g, own);
    std::istringstream lines(src.text);
    std::string line;
    bool code = false;  // a line of code seen: includes below it are out of place
    int n = 0;
    while (std::getline(lines, line)) {
      ++n;
      std::smatch m;
      if (std::regex_search(line, m, kInclude)) {
        if (code) faults.push_back(src.path + ":" + std::to_string(n) + ": include below code");
        std::string target = ModuleOf(g, m[1].str());
        if (target.empty() || target == own) continue;
        used[own].insert(target);
        if (!reach.count(target))
          faults.push_back(src.path + ":" + std::to_string(n) + ": " + own + " includes " + m[1].str() + " of " +
                           target + ", which it does not depend on");
        continue;
      }
      std::string_view t(line);
      t.remove_prefix(std::min(t.find_first_not_of(" \t"), t.size()));
      if (t.empty() || t.starts_with("//") || t.starts_with("#") || t.starts_with("/*") || t.starts_with("*"))
        continue;
      code = true;
    }
  }
  // A DEPS entry no source of the module includes is stale (a module without sources yet keeps its).
  for (const auto& [name, m] : g) {
    if (!withSources.count(name)) continue;
    for (const auto& d : m.deps) {
      if (!used[name].count(d)) faults.push_back(name + ": DEPS names " + d + ", which it never includes");
    }
  }
  return faults;
}

std::vector<Source> ReadTree(const fs::path& root) {
  std::vector<Source> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    auto ext = e.path().extension();
    if (!e.is_regular_file() || (ext != ".h" && ext != ".cpp")) continue;
    std::ifstream in(e.path());
    std::stringstream text;
    text << in.rdbuf();
    out.push_back({fs::relative(e.path(), root).string(), text.str()});
  }
  std::sort(out.begin(), out.end(), [](const Source& a, const Source& b) { return a.path < b.path; });
  return out;
}

std::string Lines(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& l : v) s += l + "\n";
  return s;
}

TEST(Layout, TheTreeFollowsTheModuleGraph) {
  std::ifstream in(KIV_MODULE_GRAPH_FILE);
  ASSERT_TRUE(in) << KIV_MODULE_GRAPH_FILE;
  Graph g = ParseGraph(in);
  ASSERT_TRUE(g.count("dialog") && g.count("util")) << "no modules read";
  auto faults = Check(g, ReadTree(fs::path(KIV_SOURCE_DIR) / "src"));
  EXPECT_TRUE(faults.empty()) << Lines(faults);
}

// A small tree: util <- tables <- model_a <- ws <- dialog <- app_x, app_y.
Graph Small() {
  std::istringstream in(
      "util util\n"
      "tables tables util\n"
      "model_a model/a tables\n"
      "ws ws util\n"
      "dialog dialog ws model_a\n"
      "app_x app/x dialog\n"
      "app_y app/y model_a\n");
  return ParseGraph(in);
}

std::vector<Source> SmallTree() {
  return {{"util/u.h", "#pragma once\n"},
          {"tables/t.h", "#include \"util/u.h\"\n"},
          {"model/a/a.cpp", "#include \"tables/t.h\"\n"},
          {"ws/w.cpp", "#include \"util/u.h\"\n"},
          {"dialog/d.cpp", "// the engine\n#include \"ws/w.h\"\n#include \"model/a/a.h\"\n\nnamespace x {}\n"},
          {"app/x/x.cpp", "#include \"dialog/d.h\"\n"},
          {"app/y/y.cpp", "#include \"model/a/a.h\"\n"}};
}

TEST(Layout, ASoundTreePasses) { EXPECT_EQ(Lines(Check(Small(), SmallTree())), ""); }

TEST(Layout, EachFaultIsNamed) {
  struct Case {
    const char* what;
    std::function<void(Graph&, std::vector<Source>&)> change;
    std::string fault;
  };
  const Case cases[] = {
      {"a model includes the dialog engine above it",
       [](Graph&, std::vector<Source>& s) { s.push_back({"model/a/b.cpp", "#include \"dialog/d.h\"\n"}); },
       "model/a/b.cpp:1: model_a includes dialog/d.h of dialog, which it does not depend on"},
      {"and declares it",
       [](Graph& g, std::vector<Source>& s) {
         g["model_a"].deps.push_back("dialog");
         s.push_back({"model/a/b.cpp", "#include \"dialog/d.h\"\n"});
       },
       "model_a: depends on dialog, which is not below it"},
      {"two modules depend on each other",
       [](Graph& g, std::vector<Source>&) { g["util"].deps.push_back("tables"); },
       "util: depends on itself through its DEPS (a cycle)"},
      {"an area includes another area",
       [](Graph& g, std::vector<Source>& s) {
         g["app_x"].deps.push_back("app_y");
         s.push_back({"app/x/z.cpp", "#include \"app/y/y.h\"\n"});
       },
       "app_x: depends on its sibling area app_y"},
      {"a stale DEPS entry",
       [](Graph& g, std::vector<Source>&) { g["app_y"].deps.push_back("ws"); },
       "app_y: DEPS names ws, which it never includes"},
      {"an include below code",
       [](Graph&, std::vector<Source>& s) { s.push_back({"ws/late.cpp", "namespace x {}\n#include \"util/u.h\"\n"}); },
       "ws/late.cpp:2: include below code"},
  };
  for (const auto& c : cases) {
    Graph g = Small();
    auto tree = SmallTree();
    c.change(g, tree);
    auto faults = Check(g, tree);
    EXPECT_NE(std::find(faults.begin(), faults.end(), c.fault), faults.end()) << c.what << ":\n" << Lines(faults);
  }
}

}  // namespace
}  // namespace kiv::test
