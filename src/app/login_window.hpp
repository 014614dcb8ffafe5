// The WeChat sign-in's own window ("wechat-login"): the QR-login page the service names, shown with
// no command bridge and only the navigation the sign-in allows. The window shell implements it; the
// stand-in below serves where no window can be shown (quorvel-invoke, the web shell), so the page
// offers the browser instead. Implementations are thread-safe; the window itself lives on the main
// thread: open and focus wait for it there (suspending), destroy only hands its work over (inline when
// called there).
#pragma once

#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace quorvel {

class LoginWindow {
 public:
  virtual ~LoginWindow() = default;
  // Opens the window on `url` (already checked), each navigation asked of `allowed` first (on the
  // main thread); `closed_by_user` runs on the main thread when the user closes it. False when it
  // cannot be built.
  virtual boost::asio::awaitable<bool> open(std::string url, std::function<bool(const std::string&)> allowed,
                                            std::function<void()> closed_by_user) = 0;
  // Brings the open window to the front with the focus; false when none is open.
  virtual boost::asio::awaitable<bool> focus() = 0;
  // Destroys the window without its close request: the sign-in goes on. Nothing when none is open.
  virtual void destroy() = 0;
};

class NoLoginWindow final : public LoginWindow {
 public:
  boost::asio::awaitable<bool> open(std::string, std::function<bool(const std::string&)>,
                                    std::function<void()>) override {
    co_return false;
  }
  boost::asio::awaitable<bool> focus() override { co_return false; }
  void destroy() override {}
};

}  // namespace quorvel
