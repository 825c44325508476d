#pragma once
// The interface's diagnostics views, reading the `Diagnostics` root context:
// - `ErrorWatch` records the web view's script errors as interface error
//   reports and tells the user once that the previous run crashed; it renders
//   nothing.
// - `PageBoundary` renders its page, or, when the page fails, records it and
//   shows a fallback whose "Try again" renders the page afresh.
// - `DiagnosticsSection` is the settings section: the stored reports' count,
//   their folder and the support bundle button.
// Without a `Diagnostics` context they record nothing and the section renders
// nothing. Interface thread only.

#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include <platform/json/value.hpp>
#include <platform/reactive/component.hpp>

#include "ostrel_vovi_diagnostics/diagnostics.hpp"

namespace ostrel_vovi_diagnostics {

inline constexpr std::string_view kStartNotice =
    "Ostrel Vovi closed unexpectedly last time. A crash report was saved; Settings \u25B8 General \u25B8 Diagnostics "
    "can put it in a support bundle.";

// The script evaluated once per ErrorWatch; it adds its listeners once per page.
std::string_view error_script();

// One message of the error script: `surface`, `message` and `stack`, all
// required strings; other members are ignored.
struct WebviewError {
  std::string surface;
  std::string message;
  std::string stack;
};
std::optional<WebviewError> read_webview_error(const platform::json::Value& value);

// "No crash reports on this device.", "1 crash report on this device.",
// "<n> crash reports on this device."
std::string count_text(std::size_t count);

using Notify = platform::reactive::Callback<void(const std::string&)>;

struct ErrorWatchProps {
  Notify on_notice;
  bool operator==(const ErrorWatchProps&) const = default;
};

class ErrorWatch final : public platform::reactive::Component<ErrorWatchProps> {
 public:
  explicit ErrorWatch(platform::reactive::Scope& scope);
  platform::reactive::VNode render(const ErrorWatchProps& props) override;

 private:
  platform::reactive::Scope* scope_;
  bool started_ = false;
};

struct PageBoundaryProps {
  std::string surface;
  platform::reactive::VNode children;
  bool operator==(const PageBoundaryProps& other) const {
    return surface == other.surface && children.same(other.children);
  }
};

class PageBoundary final : public platform::reactive::Component<PageBoundaryProps> {
 public:
  explicit PageBoundary(platform::reactive::Scope& scope);
  platform::reactive::VNode render(const PageBoundaryProps& props) override;

 private:
  std::shared_ptr<std::string> surface_ = std::make_shared<std::string>();
  platform::reactive::BoundaryFallback fallback_;
};

struct DiagnosticsSectionProps {
  Notify on_notice;
  bool operator==(const DiagnosticsSectionProps&) const = default;
};

class DiagnosticsSection final : public platform::reactive::Component<DiagnosticsSectionProps> {
 public:
  explicit DiagnosticsSection(platform::reactive::Scope& scope);
  platform::reactive::VNode render(const DiagnosticsSectionProps& props) override;

 private:
  platform::reactive::Scope* scope_;
  std::shared_ptr<Notify> on_notice_ = std::make_shared<Notify>();
};

}  // namespace ostrel_vovi_diagnostics
