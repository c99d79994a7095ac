#pragma once
// Real nodes for the remote road: one sshd per node on 127.0.0.1, each
// giving its sessions a home folder of their own (SetEnv HOME=...), plus one
// port where nothing listens (a dead node). The client side is an ssh_config
// with one Host per node; KILNET_SSH="ssh -F <that file>" reaches them.
//
// Needs root (sshd's privilege separation) and /usr/sbin/sshd; `skip`
// names what is missing so tests can GTEST_SKIP with the reason.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/gitrepo.hpp"

namespace kilnet::test {

class SshNodes {
 public:
  struct Node {
    std::string host;  // the Host name in the client configuration
    int port = 0;
    fs::path home;
    pid_t pid = -1;
  };

  // Nodes "n1".."n<count>" and the dead host "dead", all set up under dir.
  SshNodes(const fs::path& dir, int count) : dir_(dir) {
    if (::geteuid() != 0) {
      skip = "sshd as a node needs root";
      return;
    }
    if (!fs::exists("/usr/sbin/sshd")) {
      skip = "/usr/sbin/sshd is not installed (scripts/setup installs openssh-server)";
      return;
    }
    fs::create_directories("/run/sshd");
    must("ssh-keygen -q -t ed25519 -N '' -f " + quote((dir / "hostkey").string()));
    must("ssh-keygen -q -t ed25519 -N '' -f " + quote((dir / "userkey").string()));
    fs::copy_file(dir / "userkey.pub", dir / "authorized_keys");
    const std::string hostkey_pub = read_file(dir / "hostkey.pub");
    std::string client, known;
    for (int i = 1; i <= count; ++i) {
      Node n;
      n.host = "n" + std::to_string(i);
      n.port = free_port();
      n.home = dir / ("home" + std::to_string(i));
      fs::create_directories(n.home);
      const fs::path cfg = dir / ("sshd" + std::to_string(i) + ".conf");
      write_file(cfg, "Port " + std::to_string(n.port) +
                          "\nListenAddress 127.0.0.1\nHostKey " + (dir / "hostkey").string() +
                          "\nAuthorizedKeysFile " + (dir / "authorized_keys").string() +
                          "\nPubkeyAuthentication yes\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                          "PermitRootLogin prohibit-password\nUsePAM no\nStrictModes no\nPidFile " +
                          (dir / ("sshd" + std::to_string(i) + ".pid")).string() + "\nSetEnv HOME=" +
                          n.home.string() + "\n");
      n.pid = ::fork();
      if (n.pid == 0) {
        ::execl("/usr/sbin/sshd", "/usr/sbin/sshd", "-D", "-f", cfg.c_str(), "-E",
                (dir / ("sshd" + std::to_string(i) + ".log")).c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
      }
      client += host_block(n.host, n.port);
      known += "[127.0.0.1]:" + std::to_string(n.port) + " " + hostkey_pub;
      nodes.push_back(n);
    }
    dead_port = free_port();
    client += host_block("dead", dead_port);
    write_file(dir / "known_hosts", known);
    write_file(dir / "ssh_config", client);
    for (const auto& n : nodes) {
      if (!eventually([&] { return listening(n.port); }, std::chrono::seconds(20))) {
        skip = "sshd did not start: " + read_file(dir / ("sshd" + n.host.substr(1) + ".log"));
        return;
      }
    }
  }
  ~SshNodes() {
    for (auto& n : nodes) {
      if (n.pid <= 0) continue;
      ::kill(n.pid, SIGTERM);
      ::waitpid(n.pid, nullptr, 0);
    }
  }
  SshNodes(const SshNodes&) = delete;
  SshNodes& operator=(const SshNodes&) = delete;

  // The KILNET_SSH value that reaches the nodes (no blanks in the path).
  std::string kilnet_ssh() const { return "ssh -F " + (dir_ / "ssh_config").string(); }

  std::string skip;
  std::vector<Node> nodes;
  int dead_port = 0;

 private:
  std::string host_block(const std::string& host, int port) const {
    return "Host " + host + "\n  HostName 127.0.0.1\n  Port " + std::to_string(port) +
           "\n  User root\n  IdentityFile " + (dir_ / "userkey").string() +
           "\n  IdentitiesOnly yes\n  UserKnownHostsFile " + (dir_ / "known_hosts").string() +
           "\n  GlobalKnownHostsFile /dev/null\n  StrictHostKeyChecking yes\n  LogLevel ERROR\n";
  }

  static int free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
  }

  static bool listening(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
  }

  fs::path dir_;
};

}  // namespace kilnet::test
