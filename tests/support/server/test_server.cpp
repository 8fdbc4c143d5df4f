#include "support/server/test_server.h"

#include <gtest/gtest.h>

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

// Lives for the process, like the real server's; stopped when the test program ends, before any
// static object goes away under a running thread.
struct Runtime {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{io.get_executor()};
  WorkerPool pool{4};
  http::Server server{io, pool};
  std::vector<std::thread> threads;

  void Stop() {
    server.Stop();
    guard.reset();
    io.stop();
    for (auto& t : threads) t.join();
    threads.clear();
    ws::Hub().Stop();
    pool.Stop();
  }
};

class StopAtEnd : public ::testing::EmptyTestEventListener {
 public:
  explicit StopAtEnd(Runtime* rt) : rt_(rt) {}
  void OnTestProgramEnd(const ::testing::UnitTest&) override { rt_->Stop(); }

 private:
  Runtime* rt_;
};

// The server's threads run until the process ends; static destructors would pull objects from under
// them. So once every test has reported, the program ends at once with the tests' verdict.
class QuickExit : public ::testing::EmptyTestEventListener {
  void OnTestProgramEnd(const ::testing::UnitTest& unit) override {
    std::fflush(nullptr);
    std::_Exit(unit.Passed() ? 0 : 1);
  }
};

}  // namespace

TestServer& TestServer::Start(const ws::Settings& settings, std::function<void()> extraActions) {
  static TestServer instance;
  static std::once_flag once;
  std::call_once(once, [&] {
    auto* rt = new Runtime();
    ::testing::UnitTest::GetInstance()->listeners().Append(new QuickExit);
    router::RegisterActions();
    if (extraActions) extraActions();
    ws::Hub().Start(rt->io, [rt](std::function<void()> f) { rt->pool.Post(std::move(f)); }, settings);
    router::RegisterWebSocket(rt->server);
    Status s = rt->server.Listen(0);
    if (!s.ok()) throw std::runtime_error("listen: " + s.message());
    instance.port_ = rt->server.Port();
    for (int i = 0; i < 2; ++i) rt->threads.emplace_back([rt] { rt->io.run(); });
    // End events reach listeners in reverse order: the runtime stops first, then the program ends.
    ::testing::UnitTest::GetInstance()->listeners().Append(new StopAtEnd(rt));
  });
  return instance;
}

}  // namespace kiv::testing
