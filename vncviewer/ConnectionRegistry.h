// The table that viewer sessions enter at construction and leave at destruction. The viewer
// application is the one table of a program; without one (tests, tools) sessions register nowhere.
#pragma once

class ClientConnection;

class ConnectionRegistry {
 public:
  virtual ~ConnectionRegistry() = default;
  // False when the session could not be entered (the table is full).
  virtual bool RegisterConnection(ClientConnection* conn) = 0;
  virtual void DeregisterConnection(ClientConnection* conn) = 0;

  // The process's table, or null; set by the viewer application while it lives.
  static ConnectionRegistry* Current();

 protected:
  static void Publish(ConnectionRegistry* registry);
};
