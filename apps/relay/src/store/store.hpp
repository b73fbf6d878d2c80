// The relay's records in SQLite: accounts and their sessions, pairing codes, the links between
// installations and accounts, and the public port each installation's slot keeps. Every call
// opens its own connection; callers on I/O threads hop to the blocking pool first.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qv::relay {

struct Account {
  std::string id;
  std::string name;
  std::string hash;  // Argon2id PHC string
};

struct Link {
  std::string installation;
  std::string accountId;
  std::string accountName;
  std::string connection;
};

struct PortRow {
  std::string installation;
  int slot = 0;
  std::string protocol;
  int port = 0;
};

class Store {
 public:
  explicit Store(std::filesystem::path dataDir);
  const std::filesystem::path& dataDir() const { return dir_; }
  // Creates the directory (mode 0700) and the schema.
  void init() const;

  // False when the name is taken in any letter case.
  bool addAccount(const Account& account) const;
  std::optional<Account> accountByName(const std::string& name) const;

  void addSession(const std::string& tokenHash, const std::string& accountId, std::int64_t expires) const;
  std::optional<Account> sessionAccount(const std::string& tokenHash) const;
  void deleteSession(const std::string& tokenHash) const;

  // One code per installation: a new one replaces the old.
  void putCode(const std::string& installation, const std::string& codeHash, std::int64_t expires) const;
  // The unexpired code's hash.
  std::optional<std::string> codeHash(const std::string& installation) const;
  std::optional<std::string> installationForCode(const std::string& codeHash) const;
  // Consumes the installation's unexpired code with that hash and links the installation to the
  // account under a new connection identifier; nullopt when the code was gone.
  std::optional<Link> redeem(const std::string& installation, const std::string& codeHash,
                             const std::string& accountId) const;

  std::optional<Link> link(const std::string& installation) const;
  std::vector<Link> links() const;
  std::vector<Link> linksOf(const std::string& accountId) const;
  // Removes the link and the installation's ports; false when it was not linked.
  bool unlink(const std::string& installation) const;

  std::vector<PortRow> ports() const;
  // False when the port is already held for that protocol.
  bool addPort(const PortRow& row) const;
  // Forgets the ports outside first-last (the range changed).
  int dropPortsOutside(int first, int last) const;

 private:
  std::filesystem::path file() const { return dir_ / "relay.sqlite3"; }
  std::filesystem::path dir_;
};

}  // namespace qv::relay
