#pragma once

namespace kiv::ws {
class Context;
}
namespace kiv::http {
struct Request;
struct Response;
}  // namespace kiv::http

namespace kiv::app::channels {

void ActionList(ws::Context& c);      // "channel.list"
void ActionPageList(ws::Context& c);  // "channel.pageList"
void ActionUpdate(ws::Context& c);    // "channel.update"
void ActionDelete(ws::Context& c);    // "channel.delete"

// The signed HTTP API of channel buttons: GET, POST and DELETE "/api/btn".
void ApiBtnList(const http::Request& req, http::Response& res);
void ApiBtnSave(const http::Request& req, http::Response& res);
void ApiBtnDelete(const http::Request& req, http::Response& res);

}  // namespace kiv::app::channels
