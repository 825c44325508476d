#pragma once
// A W3C WebDriver client for WebKitWebDriver, on 127.0.0.1 only. `start`
// launches the driver at a free port with the given extra environment (the
// driver passes its environment on to the program it starts) and waits until
// it answers /status.
//
//   auto driver = WebDriver::start(env);
//   auto session = (*driver)->new_session("/abs/ostrel-vovi", {"--profile", dir});
//   (*driver)->execute("return document.title", {});
//
// One thread at a time.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include <platform/json/value.hpp>
#include <platform/process/process.hpp>

namespace testing_support {

class WebDriver {
 public:
  using Env = std::vector<std::pair<std::string, std::string>>;
  static tl::expected<std::unique_ptr<WebDriver>, std::string> start(const Env& env);
  ~WebDriver();
  WebDriver(const WebDriver&) = delete;
  WebDriver& operator=(const WebDriver&) = delete;

  std::uint16_t port() const { return port_; }

  // A session running `binary` with `args`; its value object.
  tl::expected<platform::json::Value, std::string> new_session(const std::string& binary,
                                                                const std::vector<std::string>& args);
  // Ends the session once the program and the processes it started have
  // ended (a zombie counts as ended); an error when they outlive 60 s.
  tl::expected<void, std::string> delete_session();
  // The current page's URL.
  tl::expected<std::string, std::string> url();
  // Runs a script (its body: "return …") and gives its value.
  tl::expected<platform::json::Value, std::string> execute(const std::string& script,
                                                           platform::json::Array args = {});
  // Finds an element by CSS selector and clicks it.
  tl::expected<void, std::string> click(const std::string& css);

  // Types `keys` into the element the CSS selector finds, as real key presses
  // (WebDriver key codes such as "\uE007" for Enter; "\uE008" toggles Shift).
  tl::expected<void, std::string> send_keys(const std::string& css, const std::string& keys);

  // Resizes the window (its outer size, in CSS pixels).
  tl::expected<void, std::string> set_window_size(int width, int height);

  // The window's content as PNG bytes (given up after 20 s: the driver does
  // not always answer it).
  tl::expected<std::string, std::string> screenshot();

  // Calls `execute` until the value equals `want` or `guard` passes.
  bool wait_for(const std::string& script, const platform::json::Value& want,
                std::chrono::milliseconds guard = std::chrono::seconds(30));

 private:
  WebDriver() = default;
  tl::expected<platform::json::Value, std::string> call(const std::string& method, const std::string& path,
                                                        const std::optional<platform::json::Value>& body,
                                                        std::chrono::seconds timeout = std::chrono::seconds(60));

  std::optional<platform::process::Child> driver_;
  std::uint16_t port_ = 0;
  std::string session_;
};

// A private X server: `Xvfb -displayfd` on a display it picks, no TCP.
class Xvfb {
 public:
  // `screen` is Xvfb's WIDTHxHEIGHTxDEPTH for screen 0.
  static tl::expected<std::unique_ptr<Xvfb>, std::string> start(const std::string& screen = "1280x900x24");
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;
  // ":N"
  const std::string& display() const { return display_; }

 private:
  Xvfb() = default;
  int pid_ = 0;
  std::string display_;
};

}  // namespace testing_support
