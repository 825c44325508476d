/*
 * Decides whether a stored binding belongs to the account in use, and keeps the claims that settle
 * this for bindings naming a bare connection id. account_of builds the Account from the saved
 * references and the active connection id, and judge compares a held binding with it. On kClaim,
 * with_claim returns a copy of the references with that binding recorded; the caller must keep the
 * copy for a later judge to find the claim.
 */
#include "ostrel_vovi/native_access/account_binding.hpp"

#include <algorithm>
#include <span>
#include <utility>

#include <platform/crypto/blake3.hpp>
#include <platform/crypto/hex.hpp>
#include <platform/json/codec.hpp>

#include "ostrel_vovi/native_access/access_profile.hpp"

namespace ostrel_vovi::native_access::account_binding {

namespace json = platform::json;

std::string account_ref(std::string_view account_id) {
  // Only the first 16 digest bytes are used. The same account id gives the same reference on every
  // device.
  const auto digest = platform::crypto::blake3(account_id);
  return std::string(kRefPrefix) + platform::crypto::to_hex(std::span<const std::uint8_t>(digest.data(), 16));
}

const json::Record<SignedIn>& describe(json::Tag<SignedIn>) {
  static const json::Record<SignedIn> record{
      "SignedIn", {json::field("ref", &SignedIn::ref), json::field("connection", &SignedIn::connection)}};
  return record;
}

const json::Record<Claim>& describe(json::Tag<Claim>) {
  static const json::Record<Claim> record{
      "Claim", {json::field("binding", &Claim::binding), json::field("account", &Claim::account)}};
  return record;
}

const json::Record<AccountRefs>& describe(json::Tag<AccountRefs>) {
  static const json::Record<AccountRefs> record{
      "AccountRefs",
      {json::field("signed_in", &AccountRefs::signed_in), json::field("claims", &AccountRefs::claims, json::defaulted)}};
  return record;
}

Account account_of(const AccountRefs& refs, std::string_view active) {
  // The saved reference counts only while the connection it was recorded with is the active one.
  // After a switch to another connection the account is unknown.
  if (refs.signed_in && refs.signed_in->connection == active && !refs.signed_in->ref.empty()) {
    return Account{refs.signed_in->ref, std::string(active), true};
  }
  // Without a known account the connection id stands in for the reference, so binding_of then
  // yields a binding by connection id.
  return Account{std::string(active), std::string(active), false};
}

Binding binding_of(const Account& account) { return Binding{std::string(kKindOstrel), account.ref}; }

Verdict judge(const AccountRefs& refs, const Account& account, const Binding& held) {
  if (held.provider != kKindOstrel) return Verdict::kOther;
  if (held.account_ref == account.ref || held.account_ref == account.active) return Verdict::kOwn;
  // Another account's own reference never becomes this one's.
  if (held.account_ref.starts_with(kRefPrefix)) return Verdict::kOther;
  const auto claim = std::find_if(refs.claims.begin(), refs.claims.end(),
                                  [&](const Claim& c) { return c.binding == held.account_ref; });
  // A recorded claim settles the matter. With the claim {"c1", "R"} and "c1" not the active
  // connection, a binding to "c1" is own for the known account "R", and other for the known
  // account "S" or for an unknown one.
  if (claim != refs.claims.end()) return account.known && claim->account == account.ref ? Verdict::kOwn : Verdict::kOther;
  // A connection id of an older build: this profile's or the account's other
  // devices'. Without a known account there is nothing to record it under.
  return account.known ? Verdict::kClaim : Verdict::kOwn;
}

AccountRefs with_claim(AccountRefs refs, const Account& account, const Binding& held) {
  if (!account.known) return refs;
  // Dropping an earlier claim on the same binding keeps one entry per binding and moves a renewed
  // one to the back, the newest end.
  std::erase_if(refs.claims, [&](const Claim& c) { return c.binding == held.account_ref; });
  refs.claims.push_back(Claim{held.account_ref, account.ref});
  if (refs.claims.size() > kMaxClaims) {
    // The oldest claims are at the front and go first; a list one over kMaxClaims loses one entry.
    refs.claims.erase(refs.claims.begin(), refs.claims.end() - static_cast<std::ptrdiff_t>(kMaxClaims));
  }
  return refs;
}

std::string other_account_text(std::string_view display_domain) {
  return "This memory belongs to another " + std::string(display_domain) +
         " account. Sign in with that account to use it.";
}

}  // namespace ostrel_vovi::native_access::account_binding
