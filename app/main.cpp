// The entry point: reads the options, opens the databases, creates the long-lived service
// objects in their order, serves HTTP and waits for SIGINT or SIGTERM, then shuts down.
#include <malloc.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "api/api.h"
#include "api/http/server.h"
#include "api/origin.h"
#include "api/router.h"
#include "api/templates.h"
#include "app/notify.h"
#include "core/log.h"
#include "core/options.h"
#include "core/setaside.h"
#include "core/store.h"
#include "library/apply.h"
#include "library/librarystore.h"
#include "mqtt/mqttmgr.h"
#include "poller/modbuslog.h"
#include "poller/poller.h"

using namespace velmora;

namespace {

// How long shutdown waits for runners that are in a Modbus request. With the 5 s of the HTTP
// shutdown and the broker's 250 ms, the stop stays well inside the unit's TimeoutStopSec.
constexpr std::chrono::seconds kRunnerStopLimit{4};

[[noreturn]] void fatal(const std::string& line) {
  core::Log(line);
  std::_Exit(1);
}

// Blocked in every thread from the start, so only the main task's sigwait sees them; after
// the first one they stay blocked and later ones are swallowed.
sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Brings the built-in templates up to date and gives devices made from a rewritten template
// the parameters it gained.
void seedTemplates(library::LibraryStore& lib, core::Store& store) {
  auto synced = lib.SyncBuiltins();
  if (synced.error) core::Log("Шаблоны: ошибка синхронизации встроенных: " + synced.error->text);
  for (const std::string& id : synced.rewritten) {
    auto tpl = lib.GetTemplate(id);
    if (!tpl) {
      if (tpl.error().kind != ErrorKind::NotFound) core::Log("Шаблон " + id + ": не читается: " + tpl.error().text);
      continue;
    }
    auto counts = library::SyncDevicesByTemplate(store, *tpl);
    if (!counts) {
      core::Log("Шаблон " + id + ": ошибка миграции устройств: " + counts.error().text);
    } else if (counts->devices <= 0) {
      core::Log("Шаблон " + id + " обновлён (новых параметров для существующих устройств нет)");
    } else {
      core::Log("Шаблон " + id + " обновлён → добавлено " + std::to_string(counts->added) + " параметров в " +
                std::to_string(counts->devices) + " устройствах");
    }
  }
}

// A database whose file SQLite finds damaged when opening it is moved aside and a fresh one is
// begun, so that the bridge comes up and its page can restore a backup; failing here would only
// have the service manager restart it into the same failure. Any other failure (a missing
// folder, no permission, a locked file) is fatal as before: a fresh file would not help.
template <class Open>
auto openOrSetAside(const std::string& path, const std::string& label, const std::string& freshNote, Open open) {
  auto opened = open(path);
  if (opened || opened.error().kind != ErrorKind::Damaged) return opened;
  auto moved = core::SetAsideDamaged(path, std::time(nullptr));
  if (!moved) fatal(label + ": " + opened.error().text + "; отложить повреждённый файл не удалось: " + moved.error().text);
  core::Log(label + ": файл " + path + " повреждён (" + opened.error().text + "), он сохранён как " + *moved + "; " +
            freshNote);
  return open(path);
}

// One loud line per damaged database; the bridge still starts, with whatever can be read.
void reportDamage(const std::string& label, const std::string& path, const Result<std::string>& problem) {
  if (problem && problem->empty()) return;
  core::Log(label + ": ВНИМАНИЕ — файл " + path + " повреждён (проверка целостности: " +
            (problem ? *problem : problem.error().text) + ")");
}

// The names the page and the API answer to: the machine's own, those given with -hosts, and the
// listen address's host when it is a name.
api::AllowedHosts allowedHosts(const core::Options& options) {
  std::vector<std::string> names = api::LocalHostNames();
  for (std::string& name : api::SplitHostList(options.hosts)) names.push_back(std::move(name));
  auto split = api::http::SplitListenAddress(options.addr);
  bool isName = split && split->first.find(':') == std::string::npos && !api::AllowedHosts().Allows(split->first);
  if (isName) names.push_back(split->first);
  return api::AllowedHosts(names);
}

std::string joined(const std::vector<std::string>& names) {
  std::string text = "localhost";
  for (const std::string& name : names) text += ", " + name;
  return text;
}

// Left alone, the allocator gives every thread that allocates an arena of its own (up to eight per
// core) and keeps freed memory with the arena that served it, so resident memory crept up for as
// long as HTTP connections came and went. Two arenas keep it flat at no measurable cost; the
// allocator's own MALLOC_ARENA_MAX still rules when it is set.
void tuneAllocator() {
  if (!std::getenv("MALLOC_ARENA_MAX")) mallopt(M_ARENA_MAX, 2);
}

}  // namespace

int main(int argc, char** argv) {
  tuneAllocator();
  sigset_t signals = stopSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::string program = argc > 0 ? argv[0] : "velmora";
  auto parsed = core::ParseOptions(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  if (parsed.outcome == core::ParseOutcome::Help) {
    std::fputs(core::Usage(program).c_str(), stderr);
    return 0;
  }
  if (parsed.outcome == core::ParseOutcome::Malformed) {
    std::fprintf(stderr, "%s\n%s", parsed.problem.c_str(), core::Usage(program).c_str());
    return 2;
  }
  const core::Options& options = parsed.options;

  auto opened = openOrSetAside(options.db, "БД", "начата новая база: восстановите настройки из резервной копии",
                               core::OpenStore);
  if (!opened) fatal("БД: " + opened.error().text);
  std::unique_ptr<core::Store> store = std::move(*opened);
  reportDamage("БД", options.db, store->QuickCheck());

  auto libOpened = openOrSetAside(options.libdb, "БД библиотеки",
                                  "библиотека создаётся заново из встроенных шаблонов", library::OpenLibraryStore);
  if (!libOpened) fatal("БД библиотеки: " + libOpened.error().text);
  std::unique_ptr<library::LibraryStore> lib = std::move(*libOpened);
  reportDamage("БД библиотеки", options.libdb, lib->QuickCheck());

  seedTemplates(*lib, *store);

  std::unique_ptr<mqtt::MQTTManager> broker = mqtt::NewMQTTManager();
  poller::ModbusLog trafficLog(2000);
  auto manager = std::make_unique<poller::Manager>(*store, *broker, trafficLog);
  if (auto settings = store->GetMQTTConfig()) broker->Apply(*settings);
  manager->ReloadAll();

  api::API handlers(*store, *lib, *broker, *manager);
  api::Router router;
  handlers.Routes(router);
  api::RegisterTemplateRoutes(router, *store, *lib, *manager);
  router.Fallback(api::serveStatic);

  const api::AllowedHosts hosts = allowedHosts(options);
  auto server = std::make_unique<api::http::HttpServer>(
      [&router, &hosts](const httplib::Request& req, httplib::Response& res, api::http::Client& client) {
        api::DispatchGuarded(router, hosts, req, res, client);
      },
      api::logRequests);
  std::jthread serving([&] {
    core::Log("HTTP-сервер слушает " + options.addr + " — откройте " + api::http::BrowseURL(options.addr));
    core::Log("Имена хоста: принимаются IP-адреса и " + joined(hosts.names()) +
              " (другие имена добавляются параметром -hosts)");
    if (auto st = server->Listen(options.addr); !st) fatal("HTTP: " + st.error().text);
    if (auto st = server->Serve(); !st) fatal("HTTP: " + st.error().text);
  });

  // The watchdog is fed only while the gateway manager's status lock, every runner with cyclic
  // reads and the HTTP server answer: a deadlock or a hung runner leaves it unfed and systemd
  // restarts the bridge.
  app::ServiceNotifier notifier(options.addr, [&manager] {
    (void)manager->Snapshot();
    std::vector<int64_t> stalled = manager->Stalled(std::chrono::steady_clock::now());
    for (int64_t id : stalled) core::Log("[gw " + std::to_string(id) + "] раннер молчит дольше расписания — сторожевой таймер не продлевается");
    return stalled.empty();
  });
  if (!notifier.Ready(std::chrono::seconds(30))) core::Log("systemd: HTTP-порт не ответил за 30 с — готовность не сообщена");

  int received = 0;
  sigwait(&signals, &received);

  notifier.Stopping();
  core::Log("Завершение работы…");
  // Every runner is told at once; one still waiting for a silent slave after the limit is not
  // waited for, so the whole stop stays inside the service manager's stop time-out.
  const bool runnersEnded = manager->StopAll(kRunnerStopLimit);
  if (!runnersEnded) core::Log("[mgr] шлюз ещё ждёт ответа устройства — выход без ожидания");
  broker->Close();
  bool allEnded = server->Shutdown(std::chrono::seconds(5));
  serving.join();
  (void)lib->Close();
  (void)store->Close();
  // Connection threads that outlived the limit may still touch the server: then leave it be.
  if (!allEnded) (void)server.release();
  // A runner still in its request uses the manager, the traffic log and the broker manager:
  // none of them may be destroyed under it, so the process ends here.
  if (!runnersEnded) std::_Exit(0);
  return 0;
}
