#include "support/server/test_server.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "http/server.h"
#include "router/actions.h"
#include "util/worker_pool.h"

namespace kiv::testing {
namespace {

// Lives for the process, like the real server's.
struct Runtime {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{io.get_executor()};
  WorkerPool pool{4};
  http::Server server{io, pool};
  std::vector<std::thread> threads;
};

}  // namespace

TestServer& TestServer::Start(const ws::Settings& settings, std::function<void()> extraActions) {
  static TestServer instance;
  static std::once_flag once;
  std::call_once(once, [&] {
    auto* rt = new Runtime();
    router::RegisterActions();
    if (extraActions) extraActions();
    ws::Hub().Start(rt->io, [rt](std::function<void()> f) { rt->pool.Post(std::move(f)); }, settings);
    router::RegisterWebSocket(rt->server);
    Status s = rt->server.Listen(0);
    if (!s.ok()) throw std::runtime_error("listen: " + s.message());
    instance.port_ = rt->server.Port();
    for (int i = 0; i < 2; ++i) rt->threads.emplace_back([rt] { rt->io.run(); });
    for (auto& t : rt->threads) t.detach();
  });
  return instance;
}

}  // namespace kiv::testing
