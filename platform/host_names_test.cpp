// The names this PC and its user go by, as the system gives them.
#include "platform/host_names.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "testing/temp_dir.h"

namespace kvos {
namespace {

TEST(HostNames, ComputerNameIsTheHostNameUpToItsFirstDot) {
  const std::string host = host_name();
  ASSERT_FALSE(host.empty());
  const std::string computer = computer_name();
  EXPECT_FALSE(computer.empty());
  EXPECT_EQ(computer.find('.'), std::string::npos) << computer;
  EXPECT_EQ(host.substr(0, computer.size()), computer) << host;
  EXPECT_TRUE(host.size() == computer.size() || host[computer.size()] == '.') << host;
}

#ifdef _WIN32
// The account's own name, which Windows keeps, also where the environment says otherwise.
TEST(HostNames, UserNameIsTheSignedInAccounts) {
  const char* env = std::getenv("USERNAME");
  ASSERT_TRUE(env && *env) << "USERNAME is set in every Windows session";
  const std::string account = env;
  kvtest::ScopedEnv user("USER", "someone-else");
  EXPECT_EQ(user_name(), account);
}
#else
TEST(HostNames, UserNameFromTheEnvironment) {
  struct Case {
    const char* user;
    const char* logname;
    const char* want;
  };
  const Case cases[] = {{"ann", "bob", "ann"}, {"", "bob", "bob"}, {nullptr, "bob", "bob"}, {nullptr, nullptr, ""}};
  for (const Case& c : cases) {
    kvtest::ScopedEnv user("USER", "");
    kvtest::ScopedEnv logname("LOGNAME", "");
    if (c.user) ::setenv("USER", c.user, 1);
    else ::unsetenv("USER");
    if (c.logname) ::setenv("LOGNAME", c.logname, 1);
    else ::unsetenv("LOGNAME");
    EXPECT_EQ(user_name(), c.want) << (c.user ? c.user : "(unset)") << " / " << (c.logname ? c.logname : "(unset)");
  }
}
#endif

}  // namespace
}  // namespace kvos
