// A private OpenSSH server on 127.0.0.1 for tests: its own host key, config,
// ed25519 user key and throw-away remote HOME, all in a temporary folder.
// Stop() ends the listener and every connection process it started, by PID;
// Start() brings it back on the same port with the same host key.
#pragma once

#include <string>
#include <vector>

#include "ssh/client.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace darv::testing {

// How the host is built, beyond the defaults (a stock sshd without the
// SFTP subsystem, the account's own login shell, a HOME in the test folder).
struct SshdOptions {
  // Replaces the sessions' environment ("HOME=<home()>" by default;
  // "NAME=VALUE" words as sshd_config's SetEnv takes them).
  std::string set_env;
  // Lines added to sshd_config ("MaxSessions 2", "Subsystem sftp internal-sftp").
  std::string extra_config;
  // The account's login shell, as sshd reads it from the password file: the
  // server then runs in a mount namespace of its own with a copy of
  // /etc/passwd that names this shell (needs root).
  std::string login_shell;
  // A BusyBox-only host: the sessions are confined (ChrootDirectory) to a
  // root-owned folder below /run that holds a static BusyBox and nothing
  // else, its applets less those named here; the login shell is its sh.
  bool busybox_chroot = false;
  // A host without these programs: the sessions' PATH is a folder of links
  // to every program of /usr/bin but them.
  std::vector<std::string> without;
};

class Sshd {
 public:
  // Generates keys and config and starts the server; throws on failure.
  explicit Sshd(const std::string& set_env = "") : Sshd(SshdOptions{set_env}) {}
  explicit Sshd(const SshdOptions& options);
  ~Sshd();
  Sshd(const Sshd&) = delete;
  Sshd& operator=(const Sshd&) = delete;

  void Start();
  void Stop();

  int port() const { return port_; }
  const std::string& user() const { return user_; }
  const std::string& key_path() const { return key_path_; }
  // The remote HOME of login sessions, as a path of this machine (in a
  // chroot, the folder the host's sessions see as remote_home()).
  const std::string& home() const { return home_; }
  // The remote HOME as the host's sessions see it ("echo ~" prints it).
  const std::string& remote_home() const { return remote_home_; }
  // The host's public key line ("ssh-ed25519 AAAA...").
  const std::string& host_public_key() const { return host_pub_; }
  // A client configuration for this server that keeps trusted host keys in
  // known_hosts; BasePath defaults to ~/archive.
  ssh::Config ClientConfig(const std::string& known_hosts,
                           const std::string& base_path = "~/archive") const;
  // The folder holding keys, config and logs (for extra files a test needs).
  const std::string& dir() const { return dir_.path(); }
  // Makes another ed25519 key pair in dir() (encrypted when passphrase is
  // not empty) that this server does not accept; returns the private key path.
  std::string MakeUserKey(const std::string& name, const std::string& passphrase) const;

 private:
  void KillConnectionProcesses();
  void MakeChroot();

  TempDir dir_;
  int port_ = 0;
  std::string user_, key_path_, home_, remote_home_, config_path_, host_pub_;
  std::string login_shell_, passwd_copy_;
  std::string chroot_;  // the chroot's root, removed with the server
  Process server_;
};

}  // namespace darv::testing
