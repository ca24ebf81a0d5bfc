// The sign-in issuer stand-in: the authorise endpoint sends the browser straight back to the
// application's loopback listener with a code, and the token endpoint answers every code and
// refresh with the tokens of one local user. Prints its base address on the first line.
#include <cstdio>

#include "fake_issuer.hpp"
#include "standin.hpp"

int main() {
  using namespace quen_lo_app_lib::auth::testing;
  const sigset_t stop = qv_standins::block_stop_signals();
  FakeIssuer issuer;
  const std::string id_token = make_id_token(
      R"({"sub":"local-contributor","email":"contributor@localhost","name":"Local Contributor"})");
  issuer.push_token_reply(ScriptedReply(
      200, R"({"access_token":"standin-access-token","token_type":"Bearer","expires_in":3600,)"
           R"("refresh_token":"standin-refresh-token","id_token":")" +
               id_token + "\"}"));
  std::printf("%s\n", issuer.base_url().c_str());
  std::fflush(stdout);
  qv_standins::wait_for_stop(stop);
  std::fprintf(stderr, "stand-in issuer: %zu sign-ins, %zu token requests\n",
               issuer.authorize_requests().size(), issuer.token_requests().size());
  return 0;
}
