/*
 * Renders the application root as a childless div with id and class app.
 */
#include "ostrel_vovi/app/app.hpp"

namespace ostrel_vovi::app {

platform::reactive::VNode App::render(const platform::reactive::NoProps&) {
  return platform::reactive::el("div").attr("id", "app").attr("class", "app");
}

}  // namespace ostrel_vovi::app
