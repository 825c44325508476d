#pragma once
// Which account a memory belongs to. A memory's ledger keeps, from its first
// answer on, the binding every later answer and background request must
// carry byte for byte; older builds wrote the id of the connection saved at
// one sign-in there, which a new sign-in or another device never has. This
// build writes a reference derived from the account itself, and for a
// memory already bound it writes the memory's own binding again, so that
// every device, this build or an older one, keeps accepting its ledger.
//
// The profile keeps one private document, "account_refs": the signed-in
// account's reference with the connection it was saved for, and which old
// connection ids were taken as which account's. Connection ids of an older
// build are unknown here until an account uses a memory bound to one: the
// first signed-in account to do so claims it, and any other account is
// refused for that memory from then on.
//
// Plain values and pure functions; any thread.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <brenvik_message/attempt_record.hpp>
#include <platform/json/codec_fwd.hpp>

namespace ostrel_vovi::native_access::account_binding {

using brenvik_message::attempt_record::Binding;

inline constexpr std::string_view kRefPrefix = "account_";
inline constexpr std::size_t kMaxClaims = 256;
inline constexpr std::size_t kDocumentBytes = 64 * 1024;

// "account_" + the first 16 bytes of BLAKE3(the account id), lower-case hex.
std::string account_ref(std::string_view account_id);

struct SignedIn {
  std::string ref;         // the account's reference
  std::string connection;  // the connection saved at that sign-in
  friend bool operator==(const SignedIn&, const SignedIn&) = default;
};

// An old connection id taken as an account's.
struct Claim {
  std::string binding;
  std::string account;
  friend bool operator==(const Claim&, const Claim&) = default;
};

struct AccountRefs {
  std::optional<SignedIn> signed_in;
  std::vector<Claim> claims;  // oldest first, at most kMaxClaims
  friend bool operator==(const AccountRefs&, const AccountRefs&) = default;
};
const platform::json::Record<SignedIn>& describe(platform::json::Tag<SignedIn>);
const platform::json::Record<Claim>& describe(platform::json::Tag<Claim>);
const platform::json::Record<AccountRefs>& describe(platform::json::Tag<AccountRefs>);

// The account as this profile knows it while `active` (the id of the active
// hosted connection) is signed in: its reference when the document names it
// for that connection, else the connection id itself (a sign-in made by an
// older build, whose account is not known).
struct Account {
  std::string ref;
  std::string active;
  bool known = false;  // `ref` is an account reference
};
Account account_of(const AccountRefs& refs, std::string_view active);

// The binding of a memory that has none yet.
Binding binding_of(const Account& account);

enum class Verdict {
  kOwn,       // the account's memory
  kClaim,     // an old connection id nobody claimed: the account's, to be recorded
  kOther,     // another account's memory
};
Verdict judge(const AccountRefs& refs, const Account& account, const Binding& held);

// `refs` with `held` claimed for the account (the oldest claims go past the limit).
AccountRefs with_claim(AccountRefs refs, const Account& account, const Binding& held);

// What a user reads when a memory is another account's.
std::string other_account_text(std::string_view display_domain);

}  // namespace ostrel_vovi::native_access::account_binding
