// Facts about a server and its administration: role, mode, log entries and
// levels, statistics and the progress of a soft shutdown, as the server
// sends them.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "driver/v1/errors.h"
#include "json/record.h"

namespace corvanesync::driver {

// "Single", "SingleActive", "SinglePassive", "DBServer", "Coordinator",
// "Agent" or "Undefined".
using ServerRole = std::string;
// Being inline, each constant is one object for the whole program, however many sources include
// this header. ServerRole is a plain string alias, so the compiler accepts other texts too, and
// comparisons are exact and case-sensitive.
inline const ServerRole ServerRoleSingle = "Single";
inline const ServerRole ServerRoleSingleActive = "SingleActive";
inline const ServerRole ServerRoleSinglePassive = "SinglePassive";
inline const ServerRole ServerRoleDBServer = "DBServer";
inline const ServerRole ServerRoleCoordinator = "Coordinator";
inline const ServerRole ServerRoleAgent = "Agent";
inline const ServerRole ServerRoleUndefined = "Undefined";

// "default" or "readonly"; any other value is passed through.
using ServerMode = std::string;
inline const ServerMode ServerModeDefault = "default";
inline const ServerMode ServerModeReadOnly = "readonly";

using ServerID = std::string;

// Log topic to level, one JSON object on the wire.
using LogLevels = std::map<std::string, std::string>;

// A non-empty ServerID sends the request to that server through the
// coordinator.
struct LogLevelsGetOptions {
  // The type is written with its namespace because the member has the same name and hides it
  // inside the struct.
  driver::ServerID ServerID{};
};
struct LogLevelsSetOptions {
  driver::ServerID ServerID{};
};

// Deriving from CorvaneError lets one decoding pass pick up the error fields of a reply together
// with the role and the mode.
struct roleResponse : CorvaneError {
  std::string Role{};
  std::string Mode{};
};
// An empty role or mode is left out when the record is written.
CS_RECORD(roleResponse, CS_BASE(CorvaneError), CS_FIELD(Role, "role", omitempty), CS_FIELD(Mode, "mode", omitempty))

struct serverModeResponse : CorvaneError {
  driver::ServerMode Mode{};
};
// Unlike in roleResponse, the mode is written here even when it is empty.
CS_RECORD(serverModeResponse, CS_BASE(CorvaneError), CS_FIELD(Mode, "mode"))

struct serverModeRequest {
  driver::ServerMode Mode{};
};
// Without omitempty an unset mode goes out as an empty string, so the caller has to fill it in
// before sending.
CS_RECORD(serverModeRequest, CS_FIELD(Mode, "mode"))

struct idResponse {
  // Has no CorvaneError base, so the error fields of a reply have no place in it.
  std::string ID{};
};
CS_RECORD(idResponse, CS_FIELD(ID, "id", omitempty))

struct ServerLogMessage {
  int64_t ID = 0;
  std::string Topic{};
  std::string Level{};
  // Kept as the text the server sent; nothing here parses it into a time.
  std::string Date{};
  std::string Message{};
};
CS_RECORD(ServerLogMessage, CS_FIELD(ID, "id"), CS_FIELD(Topic, "topic"), CS_FIELD(Level, "level"),
          CS_FIELD(Date, "date"), CS_FIELD(Message, "message"))

struct ServerLogs {
  // A number of its own, which nothing here ties to the size of Messages; do not use it as a bound
  // when indexing them.
  int64_t Total = 0;
  std::vector<ServerLogMessage> Messages{};
};
// A record without messages is written with its total alone, as {"total":0} for a fresh one.
CS_RECORD(ServerLogs, CS_FIELD(Total, "total"), CS_FIELD(Messages, "messages", omitempty))

struct ShutdownInfo {
  int64_t TQLCursors = 0;
  int64_t Transactions = 0;
  int64_t PendingJobs = 0;
  int64_t DoneJobs = 0;
  int64_t PregelConductors = 0;
  int64_t LowPrioOngoingRequests = 0;
  int64_t LowPrioQueuedRequests = 0;
  // Starts as false, so a ShutdownInfo that was never filled does not read as a finished shutdown.
  bool AllClear = false;
  bool SoftShutdownOngoing = false;
};
// The wire names are spelled out and do not all follow one pattern: "TQLcursors" begins with
// capitals while the others begin in lower case.
CS_RECORD(ShutdownInfo, CS_FIELD(TQLCursors, "TQLcursors"), CS_FIELD(Transactions, "transactions"),
          CS_FIELD(PendingJobs, "pendingJobs"), CS_FIELD(DoneJobs, "doneJobs"),
          CS_FIELD(PregelConductors, "pregelConductors"), CS_FIELD(LowPrioOngoingRequests, "lowPrioOngoingRequests"),
          CS_FIELD(LowPrioQueuedRequests, "lowPrioQueuedRequests"), CS_FIELD(AllClear, "allClear"),
          CS_FIELD(SoftShutdownOngoing, "softShutdownOngoing"))

struct SystemStats {
  // Counts and sizes are whole numbers here, whereas the two times and the resident percentage are
  // doubles and may carry fractions.
  int64_t MinorPageFaults = 0;
  int64_t MajorPageFaults = 0;
  double UserTime = 0;
  double SystemTime = 0;
  int64_t NumberOfThreads = 0;
  int64_t ResidentSize = 0;
  double ResidentSizePercent = 0;
  int64_t VirtualSize = 0;
};
CS_RECORD(SystemStats, CS_FIELD(MinorPageFaults, "minorPageFaults"), CS_FIELD(MajorPageFaults, "majorPageFaults"),
          CS_FIELD(UserTime, "userTime"), CS_FIELD(SystemTime, "systemTime"),
          CS_FIELD(NumberOfThreads, "numberOfThreads"), CS_FIELD(ResidentSize, "residentSize"),
          CS_FIELD(ResidentSizePercent, "residentSizePercent"), CS_FIELD(VirtualSize, "virtualSize"))

// One distribution.
struct Stats {
  // The mean is Sum / Count, for example 6.0 / 4 = 1.5. A fresh record has a Count of 0, so check
  // it before dividing.
  double Sum = 0;
  int64_t Count = 0;
  // Holds bare counts without the bounds they belong to, and its length is not fixed here, so
  // check the size before indexing.
  std::vector<int64_t> Counts{};
};
CS_RECORD(Stats, CS_FIELD(Sum, "sum"), CS_FIELD(Count, "count"), CS_FIELD(Counts, "counts"))

struct ClientStats {
  // ServerStatistics uses this record twice, for Client and for ClientUser, so a field added here
  // appears in both.
  int64_t HTTPConnections = 0;
  Stats ConnectionTime{};
  Stats TotalTime{};
  Stats RequestTime{};
  Stats QueueTime{};
  Stats IoTime{};
  Stats BytesSent{};
  Stats BytesReceived{};
};
CS_RECORD(ClientStats, CS_FIELD(HTTPConnections, "httpConnections"), CS_FIELD(ConnectionTime, "connectionTime"),
          CS_FIELD(TotalTime, "totalTime"), CS_FIELD(RequestTime, "requestTime"), CS_FIELD(QueueTime, "queueTime"),
          CS_FIELD(IoTime, "ioTime"), CS_FIELD(BytesSent, "bytesSent"), CS_FIELD(BytesReceived, "bytesReceived"))

struct HTTPStats {
  int64_t RequestsTotal = 0;
  int64_t RequestsAsync = 0;
  int64_t RequestsGet = 0;
  int64_t RequestsHead = 0;
  int64_t RequestsPost = 0;
  int64_t RequestsPut = 0;
  int64_t RequestsPatch = 0;
  int64_t RequestsDelete = 0;
  int64_t RequestsOptions = 0;
  int64_t RequestsOther = 0;
  int64_t RequestsSuperuser = 0;
  int64_t RequestsUser = 0;
};
// The last two counters are left out when they are 0, so in the written form a zero and a missing
// value look the same. The others are written even when they are 0.
CS_RECORD(HTTPStats, CS_FIELD(RequestsTotal, "requestsTotal"), CS_FIELD(RequestsAsync, "requestsAsync"),
          CS_FIELD(RequestsGet, "requestsGet"), CS_FIELD(RequestsHead, "requestsHead"),
          CS_FIELD(RequestsPost, "requestsPost"), CS_FIELD(RequestsPut, "requestsPut"),
          CS_FIELD(RequestsPatch, "requestsPatch"), CS_FIELD(RequestsDelete, "requestsDelete"),
          CS_FIELD(RequestsOptions, "requestsOptions"), CS_FIELD(RequestsOther, "requestsOther"),
          CS_FIELD(RequestsSuperuser, "requestsSuperuser", omitempty),
          CS_FIELD(RequestsUser, "requestsUser", omitempty))

struct TransactionStats {
  int64_t Started = 0;
  int64_t Aborted = 0;
  int64_t Committed = 0;
  int64_t IntermediateCommits = 0;
  int64_t ReadOnly = 0;
  int64_t DirtyReadOnly = 0;
};
// Only the two read-only counters are dropped at 0; a fresh record still writes the other four.
CS_RECORD(TransactionStats, CS_FIELD(Started, "started"), CS_FIELD(Aborted, "aborted"),
          CS_FIELD(Committed, "committed"), CS_FIELD(IntermediateCommits, "intermediateCommits"),
          CS_FIELD(ReadOnly, "readOnly", omitempty), CS_FIELD(DirtyReadOnly, "dirtyReadOnly", omitempty))

struct MemoryStats {
  int64_t ContextID = 0;
  double TMax = 0;
  int64_t CountOfTimes = 0;
  int64_t HeapMax = 0;
  int64_t HeapMin = 0;
  int64_t Invocations = 0;
};
// Invocations is the one field here that is left out at 0.
CS_RECORD(MemoryStats, CS_FIELD(ContextID, "contextId"), CS_FIELD(TMax, "tMax"), CS_FIELD(CountOfTimes, "countOfTimes"),
          CS_FIELD(HeapMax, "heapMax"), CS_FIELD(HeapMin, "heapMin"), CS_FIELD(Invocations, "invocations", omitempty))

struct V8ContextStats {
  int64_t Available = 0;
  int64_t Busy = 0;
  int64_t Dirty = 0;
  int64_t Free = 0;
  int64_t Min = 0;
  int64_t Max = 0;
  std::vector<MemoryStats> Memory{};
};
// Min is left out at 0 but Max is not, so written output may show an upper limit without a lower
// one. Memory is written even when it holds no entries.
CS_RECORD(V8ContextStats, CS_FIELD(Available, "available"), CS_FIELD(Busy, "busy"), CS_FIELD(Dirty, "dirty"),
          CS_FIELD(Free, "free"), CS_FIELD(Min, "min", omitempty), CS_FIELD(Max, "max"), CS_FIELD(Memory, "memory"))

struct ThreadStats {
  int64_t SchedulerThreads = 0;
  int64_t Blocked = 0;
  int64_t Queued = 0;
  int64_t InProgress = 0;
  int64_t DirectExec = 0;
};
// Three of these names are hyphenated, unlike the camel case of the other records. They have to
// match the server's spelling exactly, so do not bring them into line.
CS_RECORD(ThreadStats, CS_FIELD(SchedulerThreads, "scheduler-threads"), CS_FIELD(Blocked, "blocked"),
          CS_FIELD(Queued, "queued"), CS_FIELD(InProgress, "in-progress"), CS_FIELD(DirectExec, "direct-exec"))

struct ServerStats {
  // The nested records are held by value, so they can be read without a null check and are all
  // zero until filled.
  double Uptime = 0;
  int64_t PhysicalMemory = 0;
  TransactionStats Transactions{};
  V8ContextStats V8Context{};
  ThreadStats Threads{};
};
CS_RECORD(ServerStats, CS_FIELD(Uptime, "uptime"), CS_FIELD(PhysicalMemory, "physicalMemory"),
          CS_FIELD(Transactions, "transactions"), CS_FIELD(V8Context, "v8Context"), CS_FIELD(Threads, "threads"))

struct ServerStatistics : CorvaneError {
  double Time = 0;
  bool Enabled = false;
  SystemStats System{};
  ClientStats Client{};
  // A record is never empty, so it is left out only when absent.
  std::optional<ClientStats> ClientUser{};
  HTTPStats HTTP{};
  ServerStats Server{};
};
// Only ClientUser may be missing, so test the optional before reading through it. The other
// sections are plain members and are written even when all their numbers are 0.
CS_RECORD(ServerStatistics, CS_BASE(CorvaneError), CS_FIELD(Time, "time"), CS_FIELD(Enabled, "enabled"),
          CS_FIELD(System, "system"), CS_FIELD(Client, "client"), CS_FIELD(ClientUser, "clientUser", omitempty),
          CS_FIELD(HTTP, "http"), CS_FIELD(Server, "server"))

}  // namespace corvanesync::driver
