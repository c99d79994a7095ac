#pragma once
// A link to a node that a test can spoil: a relay (perl) as ssh's
// ProxyCommand in front of a real sshd node (sshd.hpp), steered by files in
// its control folder, which it looks at before each piece it passes on:
//   freeze   passes nothing either way and reads nothing (a dead link that
//            nobody has noticed yet)
//   trickle  passes one byte at a time, 5 a second
//   slow     passes about 128 KiB a second each way
// Each relay writes its pid into the folder as "pid.<pid>" when it starts.
// The Host "r<i>" reaches node "n<i>" through it.
#include <signal.h>

#include <string>
#include <vector>

#include "support/gitrepo.hpp"
#include "support/sshd.hpp"

namespace kilnet::test {

inline constexpr const char* kRelayScript = R"PERL(use strict;
use warnings;
use IO::Socket::INET;
use IO::Select;
use Time::HiRes qw(sleep);
my ($host, $port, $ctl) = @ARGV;
open(my $pf, '>', "$ctl/pid.$$") or die "pid file: $!";
close $pf;
my $sock = IO::Socket::INET->new(PeerAddr => $host, PeerPort => $port) or die "connect: $!";
binmode STDIN;
binmode STDOUT;
sub put { my ($fh, $buf) = @_; while (length $buf) { my $n = syswrite($fh, $buf); exit 0 unless defined $n && $n > 0; substr($buf, 0, $n) = ''; } }
my $sel = IO::Select->new(\*STDIN, $sock);
while (1) {
  if (-e "$ctl/freeze") { sleep 0.05; next; }
  my $trickle = -e "$ctl/trickle";
  my $slow = -e "$ctl/slow";
  for my $fh ($sel->can_read(0.05)) {
    my $n = sysread($fh, my $buf, $trickle ? 1 : $slow ? 16384 : 65536);
    exit 0 unless $n;
    put($fh == $sock ? \*STDOUT : $sock, $buf);
    sleep 0.2 if $trickle;
    sleep 0.125 if $slow;
  }
}
)PERL";

class Relays {
 public:
  // Writes the relay and an ssh configuration with a relayed Host per node.
  Relays(const fs::path& dir, const SshNodes& nodes) : ctl_(dir / "relay") {
    fs::create_directories(ctl_);
    write_file(dir / "relay.pl", kRelayScript);
    std::string cfg = read_file(dir / "ssh_config");
    for (size_t i = 0; i < nodes.nodes.size(); ++i) {
      const auto& n = nodes.nodes[i];
      const std::string head = "Host " + n.host + "\n";
      const size_t at = cfg.find(head);
      const size_t end = cfg.find("\nHost ", at + 1);
      std::string block = cfg.substr(at, end == std::string::npos ? std::string::npos : end + 1 - at);
      block.replace(0, head.size(), "Host r" + n.host.substr(1) + "\n  ProxyCommand /usr/bin/perl " +
                                        (dir / "relay.pl").string() + " 127.0.0.1 " + std::to_string(n.port) + " " +
                                        ctl_.string() + "\n");
      cfg += block;
    }
    write_file(dir / "relay_config", cfg);
    ssh_ = "ssh -F " + (dir / "relay_config").string();
  }
  // Ends every relay that is still there, whatever the test did.
  ~Relays() {
    for (pid_t p : pids())
      if (running(p)) ::kill(p, SIGKILL);
  }
  Relays(const Relays&) = delete;
  Relays& operator=(const Relays&) = delete;

  // The KILNET_SSH value whose hosts r1.. go through the relays.
  const std::string& kilnet_ssh() const { return ssh_; }
  void set(const std::string& mode) const { write_file(ctl_ / mode, ""); }
  void clear(const std::string& mode) const { fs::remove(ctl_ / mode); }
  // Whether the relay with this pid still runs (a pid taken by another
  // process since is not one).
  static bool running(pid_t pid) {
    const std::string cmd = read_file("/proc/" + std::to_string(pid) + "/cmdline");
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const size_t paren = stat.rfind(')');
    return cmd.find("relay.pl") != std::string::npos && paren != std::string::npos && paren + 2 < stat.size() &&
           stat[paren + 2] != 'Z';
  }
  // The relays started so far.
  std::vector<pid_t> pids() const {
    std::vector<pid_t> out;
    for (const auto& e : fs::directory_iterator(ctl_)) {
      const std::string name = e.path().filename().string();
      if (name.starts_with("pid.")) out.push_back(static_cast<pid_t>(std::stol(name.substr(4))));
    }
    return out;
  }

 private:
  fs::path ctl_;
  std::string ssh_;
};

}  // namespace kilnet::test
