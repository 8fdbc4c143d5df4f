// Prepares a Kiv server for the browser tests of the web apps: writes its configuration into DIR
// (a free port, the embedded store, the given push server), seeds agents and one channel per look
// the tests need, and prints what the tests need to know as one JSON line. The tests start the
// executable themselves (kiv -c DIR/config.yaml).
//   kiv_e2e_seed DIR PUSH_SERVER_URL
#include <boost/json.hpp>

#include <iostream>

#include "chat/server.h"
#include "storage/sql/holder.h"

using namespace kiv;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: kiv_e2e_seed DIR PUSH_SERVER_URL\n";
    return 2;
  }
  chat::Options o;
  o.pushServer = argv[2];
  o.guardInterval = "200ms";
  o.cachePrefix = "kive2e";
  chat::Server s(argv[1], o);
  auto agents = s.SeedAgents(2);

  // Channel looks by name: the UI record stored for each (the texts stay the defaults but for one).
  const std::pair<const char*, const char*> looks[] = {
      {"pc", ""},
      {"h5", R"({"view":"h5"})"},
      {"dark", R"({"darkModel":true,"theme":"purple"})"},
      {"target", R"({"t":1,"targetId":"open-chat","s":"l"})"},
      {"texts", ""},
      {"robot", ""},
  };
  boost::json::object channels;
  auto db = sql::DB();
  for (const auto& [name, ui] : looks) {
    std::string sid = s.SeedChannel({});
    std::string i18n = std::string(name) == "texts" ? R"({"send":"Send","title":"Help desk","fTime":"now,min ago,h ago,d ago"})" : "";
    const std::string table = db.TableName("channels");
    if (*ui) (void)db.Exec("UPDATE " + table + " SET ui_config = ? WHERE sid = ?", std::string(ui), sid);
    if (!i18n.empty()) (void)db.Exec("UPDATE " + table + " SET i18n_config = ? WHERE sid = ?", i18n, sid);
    channels[name] = sid;
  }
  boost::json::array as;
  for (const auto& a : agents) as.push_back({{"uid", a.uid}, {"token", a.token}});
  boost::json::object out{{"port", s.port()}, {"config", s.dir() + "/config.yaml"}, {"agents", as}, {"channels", channels}};
  std::cout << boost::json::serialize(out) << std::endl;
  return 0;
}
