/*
 * Runs the server from a loaded configuration to its final result. serve() asks the drivers what
 * they are, splits the file descriptors between connections and sessions, and builds one session
 * manager and one ledger for the transports to share. It binds HTTP and installs the signal
 * handlers before any transport serves, then waits for a signal or a listener's end and hands the
 * whole state to shutdown(). A failure before that wait returns early and must stop whatever has
 * already started.
 */
#include "corvane_server/hosting/serve.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "corvane_server/backend/driver_manager_backend.h"
#include "corvane_server/config/target_reach.h"
#include "corvane_server/external_storage/external_storage.h"
#include "corvane_server/hosting/authenticator.h"
#include "corvane_server/hosting/caller_ledger.h"
#include "corvane_server/hosting/descriptor_budget.h"
#include "corvane_server/hosting/iroh_listener.h"
#include "corvane_server/hosting/listener_task.h"
#include "corvane_server/hosting/session_reaper.h"
#include "corvane_server/hosting/shutdown.h"
#include "corvane_server/hosting/tcp_listener.h"
#include "corvane_server/service/server.h"
#include "corvane_server/session/manager.h"
#include "corvane_server/runtime/time.h"
#include "corvane_server/telemetry/init.h"
#include "logging/log.h"
#include "tazu_rpc/admission/bounds.h"
#include "tazu_rpc/admission/cadence.h"
#include "tazu_rpc/hooks/otel.h"
#include "tazu_rpc/http/routes.h"
#include "tazu_rpc/http/server.h"
#include "tazu_rpc/http/state.h"
#include "tazu_rpc/tcp/connection_limits.h"

namespace corvane_server::hosting {
namespace {

constexpr std::string_view kTarget = "corvane_server";

tazu_rpc::Result<std::shared_ptr<const tazu_rpc::http::HttpState>> BuildHttpState(
    const config::Config& config, std::shared_ptr<const tazu_rpc::server::RpcServer> server,
    const std::optional<external_storage::ExternalStorage>& storage) {
  AuthenticateFn authenticate = build_authenticator(config);
  // Exactly one wrapper goes around the configured authenticator, so the choice between demanding
  // credentials and marking anonymous peers is made once, here, for HTTP.
  if (config.server.require_authentication)
    authenticate = require_credentials(std::move(authenticate));
  else
    authenticate = mark_anonymous_peers(std::move(authenticate));
  const config::ServerConfig& s = config.server;
  auto builder =
      tazu_rpc::http::HttpStateBuilder()
          .server(std::move(server))
          .authenticate(std::move(authenticate))
          .transport_body_limit(s.max_request_body_bytes)
          .max_request_bytes(s.max_request_body_bytes)
          .request_timeout(corvane_server::runtime::saturating_seconds(s.request_timeout_seconds));
  if (storage) {
    builder = std::move(builder)
                  .upload_url_provider(storage->upload_url_provider)
                  .max_upload_bytes(storage->max_upload_bytes);
  }
  if (s.cors_origins) builder = std::move(builder).cors_origins(*s.cors_origins);
  if (s.cors_max_age_seconds) builder = std::move(builder).cors_max_age(*s.cors_max_age_seconds);
  if (auto metadata = oauth_resource_metadata(config)) {
    builder = std::move(builder).oauth_resource_metadata(std::move(*metadata));
  }
  return std::move(builder).build();
}

// Flushes the queued spans by the deadline and stops the export thread; a
// failed delivery of those last spans is the process's error. Empty
// without trace export.
std::function<ProcessResult(std::optional<std::chrono::steady_clock::time_point>)> ShutdownTracer(
    std::shared_ptr<otlp::TracerProvider> provider) {
  // An empty function rather than one that does nothing: shutdown() tests it before calling.
  if (!provider) return {};
  return [provider = std::move(provider)](
             std::optional<std::chrono::steady_clock::time_point> deadline) -> ProcessResult {
    auto flushed = provider->Shutdown(deadline);
    if (!flushed) return std::unexpected(ProcessError::Other(flushed.error()));
    return {};
  };
}

// The descriptors shared out between the listeners and the sessions, once.
struct SharedDescriptors {
  size_t http_connections = 0;
  tazu_rpc::tcp::TcpConnectionLimits tcp;
  // The session caps in force, which may be lower than the configured ones.
  SessionBudget sessions;
};

// Works out the connection caps first, then passes them to share_descriptors(), which answers with
// the session caps.
SharedDescriptors ShareDescriptors(const config::Config& config) {
  const config::ServerConfig& s = config.server;
  SharedDescriptors shared;
  // Read as the HTTP listener reads it, so that both share out the same.
  const uint64_t limit = tazu_rpc::admission::ProcessDescriptorLimit();
  // The head size must be the one serve() later gives the HTTP listener as max_head_bytes, or this
  // cap would be worked out for a different size.
  shared.http_connections = tazu_rpc::http::default_max_connections(
      limit, tazu_rpc::admission::PhysicalMemoryBytes(), tazu_rpc::http::kMaxRequestHeadBytes);
  shared.tcp = tazu_rpc::tcp::TcpConnectionLimits::ForDescriptorLimit(limit);
  // A TCP request is bounded as an HTTP one is.
  shared.tcp.max_request_bytes = s.max_request_body_bytes;
  shared.tcp.request_timeout = corvane_server::runtime::saturating_seconds(s.request_timeout_seconds);
  // Without a TCP section its connections, drains and address line enter as zero, so nothing is
  // counted for a listener that does not start.
  shared.sessions = share_descriptors({
      .descriptor_limit = limit,
      .http_connections = shared.http_connections,
      .http_refusals = tazu_rpc::admission::RefusalsAtOnce(shared.http_connections),
      .tcp_connections = config.tcp ? shared.tcp.max_connections : 0,
      .tcp_descriptors_per_connection = tazu_rpc::tcp::kDescriptorsPerConnection,
      .tcp_drains = config.tcp ? tazu_rpc::admission::TcpDrainsAtOnce(shared.tcp.max_connections) : 0,
      .tcp_address_line = config.tcp ? tazu_rpc::admission::TcpAddressLineAtOnce(shared.tcp.max_connections) : 0,
      .peer_to_peer = config.iroh.has_value(),
      .max_sessions = s.max_sessions,
      .max_sessions_per_principal = s.max_sessions_per_principal,
      .identities_configured = IdentitiesConfigured(config),
  });
  // Looks at the total only: a configured 1000 with room for 400 logs configured 1000 and
  // effective 400, while a lowered per-principal cap alone logs nothing.
  if (shared.sessions.max_sessions < s.max_sessions) {
    logging::Log(
        logging::Level::kWarn, kTarget, "max_sessions lowered to the sessions the descriptor limit holds",
        {{"configured", std::to_string(s.max_sessions)},
         {"effective", std::to_string(shared.sessions.max_sessions)},
         {"descriptor_limit", std::to_string(limit)},
         {"unidentified_sessions", std::to_string(shared.sessions.max_unidentified_sessions)},
         {"configured_per_principal", std::to_string(s.max_sessions_per_principal)},
         {"effective_per_principal", std::to_string(shared.sessions.max_sessions_per_principal)}});
  }
  return shared;
}

// What each target's driver says it is, asked on threads of their own
// within one driver-operation timeout. A driver that cannot be asked, or
// answers later, is left out: its target is judged by its name.
config::DuckDbTargets AskDrivers(const std::shared_ptr<backend::DriverManagerBackend>& backend,
                                 const config::TargetMap& targets,
                                 corvane_server::runtime::Duration timeout) {
  // Owned jointly by the caller and the asking threads, because a thread that answers after the
  // timeout still writes here when AskDrivers has returned. The mutex guards the count and the
  // map.
  struct Answers {
    std::mutex mutex;
    std::condition_variable done;
    size_t pending = 0;
    config::DuckDbTargets duckdb;
  };
  auto answers = std::make_shared<Answers>();
  answers->pending = targets.size();
  for (const auto& [name, target] : targets) {
    // Captures copies, not references into the target map, since the thread may outlive the call;
    // the shared pointer keeps the backend alive for it too.
    auto answer = [backend, answers, name = name, target = target] {
      // Asked before taking the mutex, so a slow driver holds up neither the other answers nor the
      // caller's timed wait.
      auto kind = backend->driver_kind(target);
      std::lock_guard<std::mutex> lock(answers->mutex);
      // A driver that gives no kind still counts as answered; only its map entry is left out.
      if (kind) answers->duckdb[name] = *kind == backend::DriverKind::kDuckDb;
      --answers->pending;
      answers->done.notify_all();
    };
    try {
      // Detached, because joining would wait for a hung driver beyond the timeout.
      std::thread(std::move(answer)).detach();
    } catch (const std::system_error&) {
      // No thread will count this target down, so it is done here; otherwise the wait would last
      // the full timeout.
      std::lock_guard<std::mutex> lock(answers->mutex);
      --answers->pending;
    }
  }
  const auto deadline =
      corvane_server::runtime::deadline_after(corvane_server::runtime::SteadyClock::now(), timeout);
  std::unique_lock<std::mutex> lock(answers->mutex);
  const auto answered = [&] { return answers->pending == 0; };
  // Without a deadline the wait lasts until each started thread has answered.
  if (deadline) {
    answers->done.wait_until(lock, *deadline, answered);
  } else {
    answers->done.wait(lock, answered);
  }
  // Copied while the lock is held, as late threads may still write. With three targets and one
  // hung driver, pending stays at 1, the wait ends at the deadline and the map holds at most two
  // entries.
  return answers->duckdb;
}

}  // namespace

// A given ID is used as it is, even when empty. Otherwise the process ID tells apart servers
// running side by side: process 4321 becomes "corvane-4321".
std::string default_instance_name(const std::optional<std::string>& server_id) {
  if (server_id) return *server_id;
  return "corvane-" + std::to_string(::getpid());
}

// A fixed answer, as is that of readyz: it shows that HTTP requests are served and asks no session
// or driver.
tazu_rpc::http::HttpResponse healthz(tazu_rpc::http::HttpRequest&) {
  return tazu_rpc::http::HttpResponse::Empty(204);
}
tazu_rpc::http::HttpResponse readyz(tazu_rpc::http::HttpRequest&) {
  return tazu_rpc::http::HttpResponse::Empty(204);
}

// Blocks until the shutdown is over, then returns its result; a start-up failure is returned as
// soon as it occurs. The runtime must outlive the call, as tasks refer to it.
ProcessResult serve(tazu_rpc::runtime::Runtime& runtime, config::Config config,
                    std::optional<std::string> server_id) {
  auto telemetry = init_telemetry();
  if (!telemetry) return std::unexpected(std::move(telemetry).error());
  // Whichever way serving ends, the process-wide tracer lets go of the
  // provider here, so its export thread ends with this call: after the
  // shutdown's flush, or, when start-up fails, without exporting.
  struct ReleaseTracer {
    // A reference to the telemetry's own pointer, so that reset() drops that hold and not a
    // copy's. Declared after telemetry, the guard is destroyed before it.
    std::shared_ptr<otlp::TracerProvider>& provider;
    ~ReleaseTracer() {
      if (!provider) return;
      tazu_rpc::otel::SetTracer(nullptr);
      provider.reset();
    }
  } release_tracer{telemetry->tracer_provider};

  // Points into config, which lives for the whole call; only the iroh section is moved out later.
  const config::ServerConfig& s = config.server;
  // Kept under its concrete type until AskDrivers has called driver_kind(); the session manager
  // then takes it as a plain BackendPtr.
  auto driver_manager = std::make_shared<backend::DriverManagerBackend>(s.max_value_bytes);
  const config::DuckDbTargets duckdb =
      AskDrivers(driver_manager, config.targets,
                 corvane_server::runtime::saturating_seconds(s.driver_operation_timeout_seconds));
  for (const config::TargetReachWarning& warning : config::target_reach_warnings(config, duckdb)) {
    logging::Log(logging::Level::kWarn, kTarget, warning.message, {{"target", warning.target}});
  }
  const SharedDescriptors descriptors = ShareDescriptors(config);
  const DiskBound disk = ResolveDiskBound(s, corvane_server::runtime::Env::Default()->temp_directory());
  logging::Log(logging::Level::kInfo, kTarget, "temporary files bounded",
               {{"folder", disk.folder.string()},
                {"max_disk_bytes", std::to_string(disk.bytes)},
                {"bound", DiskBoundLine(disk)}});
  // The sessions and each transport get this same ledger; separate ones would split the account.
  const tazu_rpc::admission::LedgerPtr ledger = BuildLedger(config, disk);
  backend::BackendPtr backend = std::move(driver_manager);
  // The session counts come from the shared-out descriptors, not from the configuration, so a
  // lowered cap takes effect here. The limits within a session are the configured ones.
  std::shared_ptr<session::SessionManager> sessions = session::SessionManager::with_limits_authorizer_and_timeout(
      std::move(backend), std::make_shared<const config::TargetMap>(config.targets),
      corvane_server::runtime::saturating_seconds(s.session_ttl_seconds), s.require_authentication,
      session::SessionLimits{
          .max_sessions = descriptors.sessions.max_sessions,
          .max_sessions_per_principal = descriptors.sessions.max_sessions_per_principal,
          .max_unidentified_sessions = descriptors.sessions.max_unidentified_sessions,
          .max_sessions_per_unidentified_caller = descriptors.sessions.max_sessions_per_unidentified_caller,
          .max_statements_per_session = s.max_statements_per_session,
          .max_results_per_session = s.max_results_per_session,
          .max_read_ahead_bytes = s.max_read_ahead_bytes,
          .ledger = ledger},
      config.target_authorizer(),
      corvane_server::runtime::saturating_seconds(s.driver_operation_timeout_seconds));
  const std::string instance = default_instance_name(server_id);
  std::optional<external_storage::ExternalStorage> storage;
  if (config.external_storage) {
    // Built before any listener starts, so that a storage error ends start-up with nothing to
    // stop.
    auto built = external_storage::ExternalStorage::from_config(*config.external_storage);
    if (!built) return std::unexpected(ProcessError::Message(std::move(built).error()));
    storage = std::move(*built);
  }

  // The TCP and peer-to-peer transports serve the first server; only HTTP
  // moves large batches to the bucket. Both count their calls into one
  // total, for the shutdown to report.
  service::CallsInFlight calls;
  std::shared_ptr<const tazu_rpc::server::RpcServer> rpc_server =
      service::build_server_with_max_bind(sessions, instance, s.max_bind_bytes, &calls);
  // Without storage, HTTP uses the same server object as the other transports.
  std::shared_ptr<const tazu_rpc::server::RpcServer> http_server =
      storage ? service::build_server_with_storage(sessions, instance, s.max_bind_bytes, storage->location,
                                                   &calls)
              : rpc_server;
  auto state = BuildHttpState(config, http_server, storage);
  if (!state) return std::unexpected(ProcessError::Rpc(std::move(state).error()));
  std::shared_ptr<tazu_rpc::http::Router> router = tazu_rpc::http::build_router(*state);
  // Outside the transport's layers: no credentials, limits or headers.
  router->add_root("GET", "/healthz", healthz);
  router->add_root("GET", "/readyz", readyz);

  // Bound here and not in the HTTP task, so that an address already in use fails start-up before
  // another listener runs.
  auto listener = tazu_rpc::http::HttpListener::bind(s.listen.socket, s.listen.scope_id);
  // The listener's message is the address and the system's text; the key
  // says where to change it.
  if (!listener)
    return std::unexpected(ProcessError::StartupFailure(listener.error().message + " (server.listen)"));
  // The address as bound: with port 0 the one the system chose.
  auto bound = s.listen;
  bound.socket = listener->local_address();
  const std::string listening = bound.ToString();

  // HTTP watches this token and the peer-to-peer listener a child of it; TCP watches the tcp_stop
  // flag instead. shutdown() sets both.
  tazu_rpc::runtime::CancellationToken token;
  auto tcp_stop = std::make_shared<std::atomic<bool>>(false);
  // Installed before anything serves: whoever sees the server answer (or
  // its listening event) and then signals gets the ordered shutdown, never
  // the default action.
  std::shared_ptr<ShutdownSignal> signal = ShutdownSignal::Install(runtime);
  ListenerTasks tasks;
  if (config.tcp) {
    // A copy, completed with the ledger, which did not exist yet when the descriptors were shared
    // out.
    tazu_rpc::tcp::TcpConnectionLimits tcp_limits = descriptors.tcp;
    tcp_limits.ledger = ledger;
    auto tcp = start_configured_tcp_listener(runtime, rpc_server, *config.tcp, tcp_stop, tcp_limits);
    if (!tcp) return std::unexpected(std::move(tcp).error());
    tasks.tcp = std::move(*tcp);
  }
  if (config.iroh) {
    auto iroh = start_iroh_listener(
        runtime, std::move(*config.iroh),
        corvane_server::runtime::saturating_seconds(s.session_ttl_seconds), rpc_server, sessions,
        token.child(), s.require_authentication,
        {.max_request_bytes = s.max_request_body_bytes,
         .request_timeout = corvane_server::runtime::saturating_seconds(s.request_timeout_seconds),
         .ledger = ledger});
    // TCP may already be serving, so it has to be stopped before this error is returned; otherwise
    // it would go on after the call.
    if (!iroh)
      return std::unexpected(stop_tcp_listener_after(tasks.tcp, *tcp_stop, std::move(iroh).error()));
    tasks.iroh = std::move(iroh->task);
  }

  // The second, harder stop: token starts the drain, while this one is cancelled by the task's
  // abort(), when the drain fails or its deadline expires.
  tazu_rpc::runtime::CancellationToken abort_http;
  // Started after the last step that can fail, so no start-up error has to stop it.
  tasks.http = ListenerTask::Spawn(
      runtime, "HTTP",
      [&runtime, listener = std::make_shared<tazu_rpc::http::HttpListener>(std::move(*listener)),
       router, token, abort_http, max_connections = descriptors.http_connections, ledger]() -> ProcessResult {
        // Runs for as long as HTTP is served. No request timeout is passed here, as the HTTP state
        // already carries the configured one.
        tazu_rpc::Result<void> served =
            tazu_rpc::http::serve(runtime, std::move(*listener), router, token,
                                  {.max_head_bytes = tazu_rpc::http::kMaxRequestHeadBytes,
                                   .request_timeout = std::nullopt,
                                   .abort = abort_http,
                                   .max_connections = max_connections,
                                   .ledger = ledger});
        if (!served) return std::unexpected(ProcessError::Rpc(std::move(served).error()));
        // Success is right for an end during the drain; when nobody asked for it,
        // await_shutdown_or_listener_exit() turns it into an error.
        return {};
      },
      [abort_http] { abort_http.cancel(); });
  // The reaper gets only a weak reference to the sessions, so its timer does not keep them alive.
  std::shared_ptr<SessionReaper> reaper = SessionReaper::Start(
      runtime, corvane_server::runtime::saturating_seconds(s.session_reap_interval_seconds), sessions);

  ProcessResult result;
  {
    logging::Log(logging::Level::kInfo, kTarget, "Corvane listening",
                 {{"address", listening}, {"transport", "http"}});
    WaitOutcome wait = await_shutdown_or_listener_exit(*signal, tasks);
    // Must come before the drain, so that a second signal can end the process during it. The
    // signals returned are named in the drain's log line.
    std::vector<int> ending_signals = signal->begin_ending();
    // The plan is used up within this call, which is why its callbacks may capture sessions by
    // reference.
    result = shutdown(ShutdownPlan{
        .token = token,
        .tcp_stop = tcp_stop,
        .close_all = [&sessions]() -> std::expected<uint64_t, ProcessError> {
          auto closed = sessions->close_all();
          if (!closed) return std::unexpected(ProcessError::Message(closed.error().ToString()));
          return *closed;
        },
        .tasks = tasks,
        .wait = std::move(wait),
        .stop_reaper = [reaper] { reaper->stop(); },
        .cancel_running = [&sessions] { (void)sessions->cancel_closed_in_use(); },
        .shutdown_tracer = ShutdownTracer(telemetry->tracer_provider),
        .grace_seconds = s.shutdown_grace_seconds,
        .ending_signals = std::move(ending_signals),
        .calls_in_flight = [calls] { return calls.count(); },
    });
  }
  // The signals went to their ending thread at begin_ending(); should that
  // have failed, a further one is absorbed until the process ends. Done
  // while the handlers are still installed: releasing the last one first
  // would restore the default action for a moment.
  for (int number : {SIGINT, SIGTERM, SIGHUP}) (void)tazu_rpc::runtime::IgnoreSignalUntilExit(number);
  signal.reset();
  // Locals go in reverse order, so the tracer provider is released after the tasks, servers and
  // session manager held here.
  return result;
}

}  // namespace corvane_server::hosting
