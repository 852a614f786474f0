/*
 * Lets a test watch another process from outside, through its HTTP endpoint and /proc. A test
 * takes a port, starts the process on it, fetches the metrics page, has a python3 child turn the
 * text into a JSON array, and looks samples up in that array. The socket check is separate and
 * reads only /proc. The functions share no state, so results pass between them through the caller.
 */
#include "tests/e2e/metrics_scrape.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace ds::e2e {

namespace fs = std::filesystem;

int freeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname then overwrites `addr` with the chosen port.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot bind a loopback port");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

std::set<int> listeningPorts(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  // Socket inodes among the process's open descriptors.
  std::set<std::string> inodes;
  std::error_code ec;
  // A process that is gone or unreadable sets `ec` and ends the loop, giving an empty set rather
  // than an exception.
  for (fs::directory_iterator it(proc + "/fd", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code linkError;
    const std::string target = fs::read_symlink(it->path(), linkError).string();
    if (!linkError && target.rfind("socket:[", 0) == 0) {
      // "socket:[12345]" has 14 characters: 8 of prefix and a closing bracket leave substr(8, 5),
      // "12345".
      inodes.insert(target.substr(8, target.size() - 9));
    }
  }
  // Rows: "sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ...", with
  // the local address as HEXADDR:HEXPORT and state 0A meaning LISTEN.
  std::set<int> ports;
  // These tables cover the process's whole network namespace, so rows must be matched to its own
  // inodes.
  for (const char* table : {"/net/tcp", "/net/tcp6"}) {
    std::ifstream in(proc + table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream row(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      row >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
          inode;
      if (state != "0A" || inodes.count(inode) == 0) continue;
      // "0100007F:1F90" yields 1F90, port 8080.
      ports.insert(std::stoi(local.substr(local.rfind(':') + 1), nullptr, 16));
    }
  }
  return ports;
}

Scrape scrapeMetrics(int port) {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(2);
  client.set_read_timeout(5);
  client.set_decompress(false);
  Scrape out;
  auto res = client.Get("/metrics");
  if (!res) return out;
  out.status = res->status;
  out.contentType = res->get_header_value("Content-Type");
  out.body = res->body;
  return out;
}

nlohmann::json parseExposition(const std::string& text) {
  static int serial = 0;
  const fs::path input =
      fs::temp_directory_path() / ("dirsmith-e2e-exposition-" + std::to_string(::getpid()) + "-" +
                                   std::to_string(serial++) + ".txt");
  // The temporary stream closes at the end of this statement, so the text is on file before python
  // opens it.
  std::ofstream(input, std::ios::binary) << text;
  const char* script =
      "import sys, json\n"
      "from prometheus_client.parser import text_string_to_metric_families\n"
      "out = []\n"
      "for f in text_string_to_metric_families(open(sys.argv[1]).read()):\n"
      "  for s in f.samples:\n"
      "    out.append({'family': f.name, 'type': f.type, 'name': s.name, 'labels': s.labels,\n"
      "                'value': s.value})\n"
      "print(json.dumps(out))\n";
  // The script sits inside shell double quotes, so it must contain no double quote, dollar sign or
  // backquote. Stderr joins the output to put python's traceback in the exception.
  FILE* p = ::popen(
      ("/usr/bin/python3 -c \"" + std::string(script) + "\" '" + input.string() + "' 2>&1").c_str(),
      "r");
  if (p == nullptr) throw std::runtime_error("cannot run python3");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // pclose waits for the child, so the input file is removed only after it was read.
  const int status = ::pclose(p);
  fs::remove(input);
  if (status != 0) throw std::runtime_error("prometheus_client parser failed: " + out);
  return nlohmann::json::parse(out);
}

double sampleValue(const nlohmann::json& samples, const std::string& name,
                   const nlohmann::json& labels) {
  for (const auto& s : samples) {
    if (s["name"] != name) continue;
    bool match = true;
    // Extra labels on a sample are ignored, and a missing label compares as "". The first match
    // wins.
    for (const auto& [k, v] : labels.items()) match = match && s["labels"].value(k, "") == v;
    if (match) return s["value"].get<double>();
  }
  // NaN equals nothing, so callers must test for absence with isnan.
  return std::nan("");
}

}  // namespace ds::e2e
