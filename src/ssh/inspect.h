// The archive host looked at step by step, for the setup commands: each
// step of a connect on its own (key file, reach, host key, login), so that a
// failure names its step, and a host key that is shown before anyone
// trusts it. Unlike Client::Connect, an Inspection never trusts a key on
// first use and never writes known_hosts; TrustHostKey does, when the caller
// has decided to.
//
// Threads: one Inspection is used by one thread at a time.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "ssh/client.h"

namespace darv::ssh {

// What the state directory's known_hosts says about the key a host showed.
enum class HostKeyState {
  kKnown,        // listed for this host: Client::Connect accepts it
  kFirstUse,     // no known_hosts file yet: Client::Connect trusts the key it first sees
  kUnknown,      // the file lists nothing for this host: Client::Connect refuses it
  kChanged,      // the file lists other keys for this host
  kRevoked,      // the file marks this key @revoked
  kUncheckable,  // the file cannot be read or parsed (Inspection::known_hosts says why)
};

struct HostKey {
  std::string type;         // "ssh-ed25519"
  std::string blob64;       // the public key, base64
  std::string fingerprint;  // "SHA256:...", as ssh-keygen -l shows it
  HostKeyState state = HostKeyState::kUnknown;
};

// The type name of the private key at path ("ssh-ed25519"), loaded as
// Client::Connect loads it; errors as Connect reports them ("unable to read
// private key: ...", "unable to parse private key: ssh: this private key is
// passphrase protected", ...).
[[nodiscard]] base::Result<std::string> PrivateKeyType(const std::string& path);

// Records the key in cfg.KnownHostsPath for cfg's host and port, so that
// Client::Connect accepts it from now on. The file is created (0600) when
// missing, and its folder (0700).
[[nodiscard]] base::Status TrustHostKey(const Config& cfg, const HostKey& key);

// What mkdir -p of the base path would meet on the host.
struct BasePathProbe {
  std::string folder;   // where the probe file was written: the base path, or
                        // its nearest existing parent when it does not exist
  bool exists = false;  // the base path itself is an existing folder
};

class Inspection {
 public:
  // Goes through the steps of a connect against cfg, each network step
  // bounded by timeout: the private key is loaded, the host reached (TCP
  // connect and key exchange) and its key looked up in known_hosts, then
  // the login is tried. The host is reached and its key shown even when the
  // private key is unusable; the login is tried only with a usable private
  // key and a host key that is known or new. A new key (kFirstUse,
  // kUnknown) is not recorded; a changed, revoked or uncheckable one stops
  // before the login, so that nothing is sent to a host that may be an
  // impostor.
  static Inspection Open(const Config& cfg, std::chrono::milliseconds timeout);

  ~Inspection();
  Inspection(Inspection&&) noexcept;
  Inspection& operator=(Inspection&&) noexcept;

  // Loading the private key, with Client::Connect's error texts.
  const base::Status& key_file() const { return key_file_; }
  // The TCP connect and the key exchange.
  const base::Status& reach() const { return reach_; }
  // The key the host showed; set once the key exchange got that far.
  const std::optional<HostKey>& host_key() const { return host_key_; }
  // Why known_hosts is unusable, for a kUncheckable host key.
  const base::Status& known_hosts() const { return known_hosts_; }
  // The login; nullopt when it was not tried.
  const std::optional<base::Status>& login() const { return login_; }
  bool logged_in() const { return conn_ != nullptr; }

  // Only after a login; each bounded by Open's timeout.
  //
  // Whether the host runs a command under /bin/sh for the account, which
  // every other check and the archive need. An account that may use SFTP
  // alone fails with kSftpOnlyText.
  [[nodiscard]] base::Status RunsShell();
  // Writes an empty probe file into the base path, or into its nearest
  // existing parent when the base path does not exist yet, and removes it
  // again: whether the archive can create and fill its folders there. "~"
  // is the remote home, as for the archive. Creates no folder. Errors name
  // the folder: "<folder> is not a folder", "cannot write in <folder>: ...".
  [[nodiscard]] base::Result<BasePathProbe> ProbeBasePath();
  // The programs that the archive's remote commands run which the host's
  // shell cannot find.
  [[nodiscard]] base::Result<std::vector<std::string>> MissingCommands();

 private:
  Inspection() = default;
  // Runs cmd, giving up after timeout_ by closing the connection.
  base::Result<std::string> run(const std::string& cmd);

  Config config_;
  std::chrono::milliseconds timeout_{0};
  base::Status key_file_, reach_, known_hosts_;
  std::optional<HostKey> host_key_;
  std::optional<base::Status> login_;
  std::shared_ptr<Connection> conn_;  // set after a login
};

}  // namespace darv::ssh
