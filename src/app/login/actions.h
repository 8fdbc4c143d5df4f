#pragma once
// The agent's login over the WebSocket: captcha, its check, login by password or token, logout.
namespace kiv::ws {
class Context;
}

namespace kiv::app::login {

void ActionCaptcha(ws::Context& c);       // "captcha"
void ActionCaptchaCheck(ws::Context& c);  // "captcha.check"
void ActionLogin(ws::Context& c);         // "login"
void ActionLogout(ws::Context& c);        // "logout"

}  // namespace kiv::app::login
