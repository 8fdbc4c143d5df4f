#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "http/server.h"

namespace kiv::http {

// The signed-API check: "t" (Unix seconds) and "sign" = lower-case hex MD5 of t's text followed
// by the push token. Returns the refusal message, or an empty text when the request may go on.
std::string CheckSignature(std::string_view t, std::string_view sign, std::string_view pushToken,
                           bool isTest,
                           std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Lower-case hex MD5 of a text.
std::string Md5Hex(std::string_view text);

// The middleware of the signed API group: refusals are answered {"code":200001,"msg":...} with
// status 200 and the handler is not run.
Handler Signed(Handler next);

}  // namespace kiv::http
