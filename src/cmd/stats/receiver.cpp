// The receiving side of the dashboard: a plain WebSocket client of the server's own endpoint.
#include <algorithm>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "cmd/stats/dashboard.h"
#include "util/json_path.h"
#include "util/json.h"
#include "ws/stats/stats.h"

namespace kiv::cmd::stats {
namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

void Shared::Put(const DataStream& ds) {
  std::lock_guard l(mu_);
  if (queue_.size() >= kQueueSize) queue_.pop_front();
  queue_.push_back(ds);
}

bool Shared::Take(DataStream& out) {
  std::lock_guard l(mu_);
  if (queue_.empty()) return false;
  out = std::move(queue_.front());
  queue_.pop_front();
  return true;
}

void Shared::SetStatus(std::string s) {
  std::lock_guard l(mu_);
  status_ = std::move(s);
}

std::string Shared::StatusText() const {
  std::lock_guard l(mu_);
  return status_;
}

std::vector<double> FitList(const std::vector<double>& values, size_t n) {
  if (values.size() >= n) return std::vector<double>(values.end() - std::ptrdiff_t(n), values.end());
  std::vector<double> out = values;
  out.resize(n, 0);
  return out;
}

namespace {

void Append(std::vector<double>& list, double v) {
  list.push_back(v);
  // Only what a chart can show is kept: a dashboard left open for weeks stays small.
  if (list.size() > kKeepValues) list.erase(list.begin(), list.end() - std::ptrdiff_t(kKeepValues));
}

void Add(DataStream& ds, const ws::stats::Stats& s) {
  Append(ds.HeapAlloc, s.HeapAlloc);
  Append(ds.MemoryUsage, s.MemoryUsage);
  Append(ds.Goroutines, double(s.Goroutines));
  Append(ds.SentRate, s.SentRate);
  Append(ds.RecvRate, s.RecvRate);
  Append(ds.LoadAverage1m, s.LoadAverage.size() > 0 ? s.LoadAverage[0] : 0);
  Append(ds.LoadAverage5m, s.LoadAverage.size() > 1 ? s.LoadAverage[1] : 0);
}

void CopyScalars(DataStream& ds, const ws::stats::Stats& s) {
  ds.Timestamp = s.Timestamp;
  ds.LoginCount = s.LoginCount;
  ds.GuestCount = s.GuestCount;
  ds.Connections = s.Connections;
  ds.SvrMemoryPct = s.SvrMemoryPct;
  ds.HeapSys = s.HeapSys;
  ds.HeapPct = s.HeapPct;
  ds.HeapInuse = s.HeapInuse;
  ds.MaxMemoryUsage = s.MaxMemoryUsage;
  ds.MaxGoroutines = s.MaxGoroutines;
}

}  // namespace

void HandleMessage(std::string_view message, DataStream& ds, Shared& shared) {
  std::string action = jsonpath::Get(message, "action").String();
  if (action == "sys:status") {
    jsonpath::Value data = jsonpath::Get(message, "data");
    if (data.kind == jsonpath::Kind::Missing || data.kind == jsonpath::Kind::Null) {
      shared.SetStatus("");
      return;
    }
    std::vector<ws::stats::Stats> list;
    if (Status st = json::Decode(std::string_view(data.raw), list); !st.ok()) {
      shared.SetStatus(fmt::format("解析JSON失败: {}", st.message()));
      return;
    }
    for (auto& s : list) Add(ds, s);
    if (!list.empty()) {  // an empty list: nothing sampled yet
      CopyScalars(ds, list.back());
      shared.Put(ds);
    }
    shared.SetStatus("");
    return;
  }
  // Only the samples of the statistics topic; other pushes a connection may get are not samples.
  if (action != "subscriber" || jsonpath::Get(message, "data.topicId").String() != "sys:status") return;
  jsonpath::Value m = jsonpath::Get(message, "data.message");
  if (m.kind == jsonpath::Kind::Missing || m.kind == jsonpath::Kind::Null) {
    shared.SetStatus("解析JSON数据为空");
    return;
  }
  ws::stats::Stats s;
  if (Status st = json::Decode(std::string_view(m.raw), s); !st.ok()) {
    shared.SetStatus(fmt::format("解析JSON失败: {}", st.message()));
    return;
  }
  Add(ds, s);
  CopyScalars(ds, s);
  shared.Put(ds);
  shared.SetStatus("");
}

void Receive(uint16_t port, Shared& shared, const std::function<void(Duration)>& sleep) {
  for (int64_t i = 1;; ++i) {
    // From the second attempt on: 2 s, 3 s, ... never more than 30 s.
    if (i > 1) sleep(std::chrono::seconds(std::min<int64_t>(i, 30)));
    shared.ResetUpdates();
    asio::io_context io;
    beast::websocket::stream<tcp::socket> ws(io);
    beast::error_code ec;
    tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), port);
    ws.next_layer().connect(ep, ec);
    if (!ec) ws.handshake(fmt::format("127.0.0.1:{}", port), "/ws", ec);
    if (ec) {
      shared.SetStatus(fmt::format("连接已断开，第 {} 次尝试重连({})", i, ec.message()));
      continue;
    }
    ws.text(true);
    ws.write(asio::buffer(std::string_view(R"({"action":"sys:status"})")), ec);
    if (ec) {
      shared.SetStatus(fmt::format("发送请求失败: {}", ec.message()));
      continue;
    }
    DataStream ds;
    beast::flat_buffer buf;
    while (true) {
      buf.clear();
      ws.read(buf, ec);
      if (ec) {
        shared.SetStatus(fmt::format("读取数据失败: {}", ec.message()));
        break;
      }
      if (!ws.got_text()) continue;
      auto d = buf.data();
      HandleMessage(std::string_view(static_cast<const char*>(d.data()), d.size()), ds, shared);
    }
  }
}

}  // namespace kiv::cmd::stats
