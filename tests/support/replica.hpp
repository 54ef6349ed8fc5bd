#pragma once
// A streaming replica of the test PostgreSQL (MOLVAN_TEST_PG_DSN) for the
// tests that need one: made with pg_basebackup -R into a scratch folder,
// started as a hot standby on a free loopback port (scripts/pg replica);
// with the object go the server, its files and its replication slot on the
// primary. Throws when it cannot be made.
#include <string>

namespace testsupport {

class Replica {
  public:
    explicit Replica(const std::string& primary_dsn);
    ~Replica();
    Replica(const Replica&) = delete;
    Replica& operator=(const Replica&) = delete;

    // The replica's DSN for database `dbname`.
    [[nodiscard]] std::string Dsn(const std::string& dbname) const;
    // Stops the server (fast shutdown) and starts it again on the same port.
    void Stop();
    void Start();

  private:
    std::string dir_;
    std::string primary_port_;
    std::string port_;
};

}  // namespace testsupport
