// METRICS_ADDRESS values: what the controller is given, and what is refused with which reason.
#include "dirsmith/metrics_address.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ds::dirsmith {
namespace {

using ::testing::HasSubstr;

// An empty value is a success, not an error: port 0 marks the endpoint as off, and the address
// stays at the struct's default.
TEST(MetricsAddress, EmptyLeavesTheEndpointOff) {
  Result<MetricsEndpoint> e = parseMetricsAddress("");
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->port, 0);
  EXPECT_EQ(e->address, "0.0.0.0");
}

// Covers both ends of the port range, 1 and 65535, the brackets dropped from IPv6 hosts, and a
// leading zero in the port, which is still read as decimal.
TEST(MetricsAddress, AcceptedForms) {
  struct Case {
    const char* value;
    const char* address;
    int32_t port;
  } cases[] = {
      {"0.0.0.0:8080", "0.0.0.0", 8080},
      {"127.0.0.1:1", "127.0.0.1", 1},
      {"[::]:8080", "::", 8080},
      {"[::1]:65535", "::1", 65535},
      {"[fd00::1:2]:9090", "fd00::1:2", 9090},
      {"localhost:9090", "localhost", 9090},
      {"metrics.dirsmith.svc:08080", "metrics.dirsmith.svc", 8080},
  };
  for (const Case& c : cases) {
    Result<MetricsEndpoint> e = parseMetricsAddress(c.value);
    // ASSERT ends the test here, since a failed result holds no endpoint for the lines below to
    // read.
    ASSERT_TRUE(e.ok()) << c.value << ": " << e.error().message();
    EXPECT_EQ(e->address, c.address) << c.value;
    EXPECT_EQ(e->port, c.port) << c.value;
  }
}

TEST(MetricsAddress, RefusedFormsSayWhy) {
  struct Case {
    const char* value;
    const char* reason;
  } cases[] = {
      {"8080", "missing \":port\""},
      {"0.0.0.0", "missing \":port\""},
      {"0.0.0.0:", "the port is empty"},
      {":8080", "the host is empty"},
      {"0.0.0.0:0", "port 0 is out of range 1-65535"},
      {"0.0.0.0:65536", "port 65536 is out of range 1-65535"},
      {"0.0.0.0:99999999999999999999", "out of range 1-65535"},
      {"0.0.0.0:-1", "port \"-1\" is not a decimal number"},
      {"0.0.0.0:+80", "not a decimal number"},
      {"0.0.0.0:http", "port \"http\" is not a decimal number"},
      {"0.0.0.0:80 ", "not a decimal number"},
      {"::8080", "must be an IPv6 address in square brackets"},
      {"::1:8080", "square brackets"},
      {"[::1]", "missing \":port\" after \"]\""},
      {"[::1]8080", "missing \":port\" after \"]\""},
      {"[::1:8080", "missing \"]\""},
      {"[]:8080", "\"\" is not an IPv6 address"},
      {"[127.0.0.1]:8080", "\"127.0.0.1\" is not an IPv6 address"},
      {"10.0.0.300:8080", "\"10.0.0.300\" is not an IPv4 address"},
      {" 0.0.0.0:8080", "not a valid host name"},
      {"host_name:8080", "not a valid host name"},
      {"-host:8080", "not a valid host name"},
      {"a..b:8080", "not a valid host name"},
      {"http://0.0.0.0:8080", "square brackets"},
  };
  for (const Case& c : cases) {
    Result<MetricsEndpoint> e = parseMetricsAddress(c.value);
    ASSERT_FALSE(e.ok()) << c.value;
    // The value is added to the failure text because the cases share this line.
    EXPECT_THAT(e.error().message(), HasSubstr(c.reason)) << c.value;
  }
}

}  // namespace
}  // namespace ds::dirsmith
