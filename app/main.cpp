// The entry point: reads the options, opens the databases, creates the long-lived service
// objects in their order, serves HTTP and waits for SIGINT or SIGTERM, then shuts down.
#include <malloc.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>

#include "api/access.h"
#include "api/api.h"
#include "api/http/server.h"
#include "api/origin.h"
#include "api/router.h"
#include "api/templates.h"
#include "app/notify.h"
#include "core/buildtime.h"
#include "core/log.h"
#include "core/options.h"
#include "core/secrets.h"
#include "core/setaside.h"
#include "core/store.h"
#include "core/threadname.h"
#include "library/apply.h"
#include "library/librarystore.h"
#include "mqtt/announcer.h"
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

// What Home Assistant is told about: the enabled devices (with their parameters) of the enabled
// gateways, each with the maker and model of its template when it was made from one.
Result<std::vector<mqtt::InventoryDevice>> loadInventory(core::Store& store, library::LibraryStore& lib) {
  auto gateways = store.ListGateways();
  if (!gateways) return std::unexpected(gateways.error());
  std::vector<mqtt::InventoryDevice> out;
  std::map<std::string, mqtt::DeviceMaker> makers;
  for (const Gateway& gw : *gateways) {
    if (!gw.Enabled) continue;
    auto devices = store.ListDevices(gw.ID);
    if (!devices) return std::unexpected(devices.error());
    for (Device& d : *devices) {
      if (!d.Enabled) continue;
      d.applyDefaults();
      for (Parameter& p : d.Params) p.applyDefaults();
      mqtt::DeviceMaker maker;
      if (!d.TemplateID.empty()) {
        auto known = makers.find(d.TemplateID);
        if (known == makers.end()) {
          auto tpl = lib.GetTemplate(d.TemplateID);
          mqtt::DeviceMaker m = tpl ? mqtt::DeviceMaker{tpl->Vendor, tpl->Model} : mqtt::DeviceMaker{};
          known = makers.emplace(d.TemplateID, m).first;
        }
        maker = known->second;
      }
      out.push_back({std::move(d), std::move(maker)});
    }
  }
  return out;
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

// Memory freed after a peak (a broker outage's backlog, a burst of connections) stays with the
// allocator wherever it does not sit at the top of a heap, so resident memory kept the peak's
// level for good. Once a minute the free pages go back to the system; the walk over a heap of a
// few megabytes takes well under a millisecond.
void returnFreedMemory(std::stop_token stop) {
  core::NameThread("memory trim");
  std::mutex mu;
  std::condition_variable_any wake;
  std::unique_lock lock(mu);
  while (true) {
    wake.wait_for(lock, stop, std::chrono::minutes(1), [] { return false; });
    if (stop.stop_requested()) return;
    malloc_trim(0);
  }
}

// A new password from standard input: its first line, without the line end. A terminal is asked
// for it without echo; a pipe or a file is read as it is.
std::string readPassword() {
  const bool terminal = isatty(STDIN_FILENO) == 1;
  termios saved{};
  if (terminal && tcgetattr(STDIN_FILENO, &saved) == 0) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    std::fputs("Новый пароль доступа: ", stderr);
  }
  std::string line;
  for (int c; (c = std::getchar()) != EOF && c != '\n';) {
    if (line.size() <= core::kMaxPasswordBytes) line += static_cast<char>(c);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (terminal) {
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    std::fputs("\n", stderr);
  }
  return line;
}

// -set-password and -clear-password: change the stored password and end. Sessions of a running
// bridge were opened with the old password and end at their next request.
int changePassword(const core::Options& options) {
  std::string hash;
  if (options.setPassword) {
    std::string password = readPassword();
    if (password.empty()) fatal("Пароль: пустой пароль не задан (его читают из первой строки стандартного ввода)");
    if (password.size() > core::kMaxPasswordBytes) fatal("Пароль: длиннее 1024 байт");
    auto made = core::HashPassword(password);
    if (!made) fatal("Пароль: " + made.error().text);
    hash = *made;
  }
  auto opened = core::OpenStore(options.db);
  if (!opened) fatal("БД: " + opened.error().text);
  if (auto st = (*opened)->SetPasswordHash(hash); !st) fatal("БД: " + st.error().text);
  (void)(*opened)->Close();
  core::Log(options.setPassword ? "Пароль доступа задан в " + options.db : "Пароль доступа снят в " + options.db);
  return 0;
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
  if (options.setPassword || options.clearPassword) return changePassword(options);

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
  manager->ValueHistory().SetBudget(size_t{options.historyMB} << 20);
  if (options.historyMB == 0) core::Log("История значений не ведётся (-history-mb 0): графики будут пустыми");
  auto announcer = std::make_unique<mqtt::Announcer>(
      *broker, [&store, &lib] { return loadInventory(*store, *lib); }, core::buildTime());
  manager->SetHooks({[a = announcer.get()](int64_t device, int64_t param, bool answered) {
                       a->DeviceHealth(device, param, answered);
                     },
                     [a = announcer.get()] { a->ConfigChanged(); }});
  if (auto settings = store->GetMQTTConfig()) broker->Apply(*settings);
  manager->ReloadAll();

  api::API handlers(*store, *lib, *broker, *manager);
  api::Router router;
  handlers.Routes(router);
  api::RegisterTemplateRoutes(router, *store, *lib, *manager);
  router.Fallback(api::serveStatic);
  const bool tls = !options.tlsCert.empty();
  api::Access access(*store, api::AccessSettings{std::chrono::seconds(core::ParseDurationSeconds(options.sessionIdle)), tls});
  access.Routes(router);
  if (auto hash = store->GetPasswordHash(); hash && !hash->empty()) {
    core::Log("Доступ: по паролю (сбросить забытый: velmora -clear-password)");
  }

  const api::AllowedHosts hosts = allowedHosts(options);
  auto server = std::make_unique<api::http::HttpServer>(
      [&router, &hosts, &access](const httplib::Request& req, httplib::Response& res, api::http::Client& client) {
        api::DispatchGuarded(hosts, req, res, client,
                             [&](const httplib::Request& r, httplib::Response& w, api::http::Client& c) {
                               access.Dispatch(router, r, w, c);
                             });
      },
      api::logRequests);
  if (tls) {
    if (auto st = server->UseTLS(options.tlsCert, options.tlsKey); !st) fatal("HTTPS: " + st.error().text);
  }
  std::jthread serving([&] {
    core::NameThread("http accept");
    core::Log("HTTP-сервер слушает " + options.addr + " — откройте " + api::http::BrowseURL(options.addr, tls));
    core::Log("Имена хоста: принимаются IP-адреса и " + joined(hosts.names()) +
              " (другие имена добавляются параметром -hosts)");
    if (auto st = server->Listen(options.addr); !st) fatal("HTTP: " + st.error().text);
    if (auto st = server->Serve(); !st) fatal("HTTP: " + st.error().text);
  });

  // The watchdog is fed only while the gateway manager's status lock, every runner with cyclic
  // reads and the HTTP server answer: a deadlock or a hung runner leaves it unfed and systemd
  // restarts the bridge.
  app::ServiceNotifier notifier(options.addr, tls, [&manager] {
    (void)manager->Snapshot();
    std::vector<int64_t> stalled = manager->Stalled(std::chrono::steady_clock::now());
    for (int64_t id : stalled) core::Log("[gw " + std::to_string(id) + "] раннер молчит дольше расписания — сторожевой таймер не продлевается");
    return stalled.empty();
  });
  if (!notifier.Ready(std::chrono::seconds(30))) core::Log("systemd: HTTP-порт не ответил за 30 с — готовность не сообщена");

  std::jthread trimmer(returnFreedMemory);
  int received = 0;
  sigwait(&signals, &received);

  notifier.Stopping();
  core::Log("Завершение работы…");
  // Every runner is told at once; one still waiting for a silent slave after the limit is not
  // waited for, so the whole stop stays inside the service manager's stop time-out.
  const bool runnersEnded = manager->StopAll(kRunnerStopLimit);
  if (!runnersEnded) core::Log("[mgr] шлюз ещё ждёт ответа устройства — выход без ожидания");
  broker->Close();
  announcer->Stop();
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
