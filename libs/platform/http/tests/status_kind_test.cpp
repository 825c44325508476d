/*
 * Checks the mapping from an HTTP status to its kind and retry answer with one table, whose rows
 * mix codes that have a kind of their own with codes that fall back to a general one.
 */
#include "ostrel_http/status_kind.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ostrel_http {
namespace {

// 410 and 499 fall back to kClientError and 599 to kServerError, while 101, 600 and 0 give
// kUnknown and are not retried.
TEST(StatusKind, EachStatusHasOneKindAndOneRetryAnswer) {
  const struct {
    std::uint16_t status;
    StatusKind kind;
    Retry retry;
  } cases[] = {
      {200, StatusKind::kSuccess, Retry::kNo},          {204, StatusKind::kSuccess, Retry::kNo},
      {302, StatusKind::kRedirect, Retry::kNo},         {400, StatusKind::kInvalidRequest, Retry::kNo},
      {422, StatusKind::kInvalidRequest, Retry::kNo},   {401, StatusKind::kUnauthenticated, Retry::kNo},
      {402, StatusKind::kPaymentRequired, Retry::kNo},  {403, StatusKind::kPermissionDenied, Retry::kNo},
      {404, StatusKind::kNotFound, Retry::kNo},         {408, StatusKind::kRequestTimeout, Retry::kYes},
      {409, StatusKind::kConflict, Retry::kHigherUp},   {410, StatusKind::kClientError, Retry::kNo},
      {413, StatusKind::kTooLarge, Retry::kNo},         {429, StatusKind::kRateLimited, Retry::kYes},
      {499, StatusKind::kClientError, Retry::kNo},      {500, StatusKind::kServerError, Retry::kYes},
      {501, StatusKind::kNotImplemented, Retry::kNo},   {502, StatusKind::kBadGateway, Retry::kYes},
      {503, StatusKind::kUnavailable, Retry::kYes},     {504, StatusKind::kGatewayTimeout, Retry::kYes},
      {599, StatusKind::kServerError, Retry::kYes},     {101, StatusKind::kUnknown, Retry::kNo},
      {600, StatusKind::kUnknown, Retry::kNo},          {0, StatusKind::kUnknown, Retry::kNo},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status));
    EXPECT_EQ(status_kind(c.status), c.kind);
    EXPECT_EQ(retry_for_status(c.status), c.retry);
    // The predicate sees the kind alone, so it must accept the separate kinds of 501 to 504 as
    // well as kServerError, and refuse the kUnknown of 600.
    EXPECT_EQ(is_server_error(c.kind), c.status >= 500 && c.status <= 599);
  }
}

}  // namespace
}  // namespace ostrel_http
