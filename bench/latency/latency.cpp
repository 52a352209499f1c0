// cuewell_latency: key press -> first sound at the device, CPU and wake-ups,
// measured on the player a user runs (the real `cuewell` window), through
// ALSA into a dummy JACK server, as a sound card would take it.
//
// The run, all private to it (nothing in the user's home changes):
//   - a virtual screen (Xvfb) and a dummy JACK server (44.1 kHz, --period
//     frames, 256 by default) of its own;
//   - this program's JACK client "cwlat" is the recorder: the player's ALSA
//     device (the JACK plug-in through a private ALSA configuration) is
//     connected to its inputs, and its process callback stamps the first
//     frame that is not silent, in JACK's clock (the steady clock);
//   - a settings database of its own with a one-minute 1 kHz tone in slot 1;
//   - presses go through the X server as a keyboard's do (XTest), F1 to
//     play slot 1, Escape to stop; the press is stamped just before it is
//     sent.
// Measured: start -> main window shown; the first press of the process and
// the median of --presses repeated ones; one press after the device was
// released for idleness; CPU (% of one core, from the threads' run time)
// and wake-ups per second per thread, idle and playing; RSS idle.
//
// Peers, in the same run when installed: Linux Show Player (a session of its
// own, GO with Space, its ALSA output element on the same device). Mixxx is
// not driven yet; the table says why.
#include <X11/Xlib.h>
#include <dirent.h>
#include <dlfcn.h>
#include <jack/jack.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/MMUtils.h"
#include "platform/Registry.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  int presses = 24;
  int period = 256;
  int idleSeconds = 10;
  int playSeconds = 10;
  std::string player;  // the cuewell program
  bool verbose = false;
};

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "cuewell_latency: %s\n", why.c_str());
  std::exit(2);
}

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// --- child processes -----------------------------------------------------------

pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& log) {
  std::fflush(nullptr);  // the child must not print this program's buffer again
  const pid_t pid = fork();
  if (pid == 0) {
    for (const std::string& e : env) putenv(strdup(e.c_str()));
    if (!log.empty()) {
      freopen(log.c_str(), "w", stdout);
      freopen(log.c_str(), "a", stderr);
    }
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  if (pid < 0) Die("cannot start " + argv[0]);
  return pid;
}

void Stop(pid_t& pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  for (int i = 0; i < 300; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) {
      pid = -1;
      return;
    }
    SleepMs(10);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  pid = -1;
}

// --- the recorder ------------------------------------------------------------------

struct Recorder {
  jack_client_t* client = nullptr;
  jack_port_t* in[2] = {};
  std::atomic<bool> armed{false};
  std::atomic<jack_time_t> firstSound{0};
  std::atomic<jack_time_t> lastSound{0};  // the last cycle that had sound

  // The cycle's data goes out now: its frame i at now + i / rate. (The
  // clock itself, not JACK's estimate of the cycle's start, which strays by
  // periods on a loaded machine.)
  static int Process(jack_nframes_t n, void* arg) {
    auto* self = static_cast<Recorder*>(arg);
    const jack_time_t now = jack_get_time();
    const double rate = jack_get_sample_rate(self->client);
    bool any = false;
    for (jack_port_t* port : self->in) {
      const auto* x = static_cast<const float*>(jack_port_get_buffer(port, n));
      for (jack_nframes_t i = 0; i < n; ++i) {
        if (std::fabs(x[i]) <= 1e-3f) continue;
        any = true;
        if (self->armed.exchange(false)) self->firstSound = now + static_cast<jack_time_t>(i * 1e6 / rate);
        break;
      }
    }
    if (any) self->lastSound = now;
    return 0;
  }

  void Open(const std::string& server) {
    jack_status_t status{};
    client = jack_client_open("cwlat", static_cast<jack_options_t>(JackNoStartServer | JackServerName), &status,
                              server.c_str());
    if (!client) return;
    in[0] = jack_port_register(client, "in_1", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    in[1] = jack_port_register(client, "in_2", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    jack_set_process_callback(client, &Recorder::Process, this);
    jack_activate(client);
  }
  void Close() {
    if (client) jack_client_close(client);
    client = nullptr;
  }
};

// --- the X server: windows and key presses -----------------------------------

struct Keyboard {
  Display* dpy = nullptr;
  using FakeKey = int (*)(Display*, unsigned int, Bool, unsigned long);
  FakeKey fakeKey = nullptr;

  void Open(const std::string& display) {
    dpy = XOpenDisplay(display.c_str());
    void* xtst = dlopen("libXtst.so.6", RTLD_NOW);
    if (xtst) fakeKey = reinterpret_cast<FakeKey>(dlsym(xtst, "XTestFakeKeyEvent"));
    if (!dpy || !fakeKey) Die("no X server, or no XTest (libxtst6)");
  }
  // A shown top-level window whose name starts with title, or 0.
  Window Find(const std::string& title) {
    Window root = DefaultRootWindow(dpy), parent = 0, *children = nullptr;
    unsigned int n = 0;
    Window found = 0;
    if (!XQueryTree(dpy, root, &root, &parent, &children, &n)) return 0;
    for (unsigned int i = 0; i < n && !found; ++i) {
      char* name = nullptr;
      XWindowAttributes a{};
      if (XFetchName(dpy, children[i], &name) && name && std::string(name).rfind(title, 0) == 0 &&
          XGetWindowAttributes(dpy, children[i], &a) &&
          a.map_state == IsViewable)
        found = children[i];
      if (name) XFree(name);
    }
    if (children) XFree(children);
    return found;
  }
  void Focus(Window w) {
    XRaiseWindow(dpy, w);
    XSetInputFocus(dpy, w, RevertToParent, CurrentTime);
    XSync(dpy, False);
  }
  // Stamps (JACK's clock) the moment the press leaves for the server.
  jack_time_t Press(const char* key) {
    const KeyCode code = XKeysymToKeycode(dpy, XStringToKeysym(key));
    const jack_time_t at = jack_get_time();
    fakeKey(dpy, code, True, CurrentTime);
    fakeKey(dpy, code, False, CurrentTime);
    XFlush(dpy);
    return at;
  }
};

// --- a process's threads ---------------------------------------------------------

struct ThreadSample {
  std::string name;
  uint64_t runNs = 0;
  uint64_t switches = 0;
};

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::map<int, ThreadSample> SampleThreads(pid_t pid) {
  std::map<int, ThreadSample> out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string t = dir + "/" + e->d_name;
    ThreadSample s;
    s.name = ReadText(t + "/comm");
    if (!s.name.empty() && s.name.back() == '\n') s.name.pop_back();
    std::istringstream(ReadText(t + "/schedstat")) >> s.runNs;
    std::istringstream status(ReadText(t + "/status"));
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
        s.switches += std::stoull(line.substr(line.find(':') + 1));
    }
    out[std::atoi(e->d_name)] = s;
  }
  closedir(d);
  return out;
}

struct Load {
  double cpuPercent = 0;
  double wakesPerSecond = 0;
  std::map<std::string, double> wakesByThread;
};

Load Measure(pid_t pid, int seconds) {
  const auto a = SampleThreads(pid);
  const auto t0 = Clock::now();
  SleepMs(seconds * 1000);
  const auto b = SampleThreads(pid);
  const double span = std::chrono::duration<double>(Clock::now() - t0).count();
  Load load;
  uint64_t run = 0, wakes = 0;
  for (const auto& [tid, s] : b) {
    auto it = a.find(tid);
    const uint64_t r0 = it == a.end() ? 0 : it->second.runNs;
    const uint64_t w0 = it == a.end() ? 0 : it->second.switches;
    run += s.runNs - r0;
    wakes += s.switches - w0;
    load.wakesByThread[s.name] += static_cast<double>(s.switches - w0) / span;
  }
  load.cpuPercent = static_cast<double>(run) / 1e9 / span * 100.0;
  load.wakesPerSecond = static_cast<double>(wakes) / span;
  return load;
}

double RssMiB(pid_t pid) {
  std::istringstream status(ReadText("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// --- the tone --------------------------------------------------------------------

// ms of a 1 kHz tone at -6 dB, then quietMs of digital silence (a player
// whose output stops at the end of a file leaves silence on the JACK
// plug-in's ports, not the tone's last period).
void WriteTone(const std::string& path, int ms, int quietMs = 0) {
  const uint32_t rate = 44100, loud = rate / 1000 * static_cast<uint32_t>(ms);
  const uint32_t frames = loud + rate / 1000 * static_cast<uint32_t>(quietMs);
  std::vector<int16_t> data(frames * 2);
  for (uint32_t i = 0; i < loud; ++i) {
    const auto v = static_cast<int16_t>(16384 * std::sin(2 * M_PI * 1000.0 * i / rate));
    data[2 * i] = data[2 * i + 1] = v;
  }
  std::ofstream out(path, std::ios::binary);
  auto put32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto put16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  const uint32_t bytes = frames * 4;
  out.write("RIFF", 4);
  put32(36 + bytes);
  out.write("WAVEfmt ", 8);
  put32(16);
  put16(1);
  put16(2);
  put32(rate);
  put32(rate * 4);
  put16(4);
  put16(16);
  out.write("data", 4);
  put32(bytes);
  out.write(reinterpret_cast<const char*>(data.data()), bytes);
}

// --- one player --------------------------------------------------------------------

std::string Ms(double v);

struct Figures {
  bool measured = false;
  std::string note;
  double startSeconds = 0;
  double firstPressMs = NAN;
  double medianMs = NAN, minMs = NAN, maxMs = NAN;
  int presses = 0;
  double afterIdleMs = NAN;
  Load idle, playing;
  bool playingInvalid = false;
  double rssMiB = 0;
};

double Median(std::vector<double> v) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// One press of key: milliseconds from the press to the first sound, NAN when
// nothing sounded within 3 s, or when it still sounded before the press.
double TimePress(Keyboard& kb, Recorder& rec, const char* key) {
  const jack_time_t last = rec.lastSound.load();
  if (last != 0 && jack_get_time() - last < 50000) return NAN;
  rec.firstSound = 0;
  rec.armed = true;
  const jack_time_t at = kb.Press(key);
  const auto until = Clock::now() + std::chrono::seconds(3);
  while (rec.firstSound.load() == 0 && Clock::now() < until) SleepMs(1);
  rec.armed = false;
  const jack_time_t heard = rec.firstSound.load();
  return heard ? static_cast<double>(static_cast<int64_t>(heard - at)) / 1000.0 : NAN;
}

// Stops the sound with key (none: it ends by itself), after it played for
// 200 ms as an operator's stop comes, and waits until the recorder has heard
// silence for 100 ms.
bool Silence(Keyboard& kb, Recorder& rec, const char* key) {
  SleepMs(200);
  if (key) kb.Press(key);
  const auto until = Clock::now() + std::chrono::seconds(3);
  while (Clock::now() < until) {
    const jack_time_t last = rec.lastSound.load();
    if (last == 0 || jack_get_time() - last > 100000) return true;
    SleepMs(5);
  }
  return false;
}

// How to run one player: its command, environment and window, the key that
// starts the next sound and the one that stops it (none: the sounds are
// short and end by themselves; the last press starts a long one).
struct PlayerRun {
  std::string name;
  std::string title;  // the main window's title starts so
  std::vector<std::string> argv;
  std::vector<std::string> env;
  const char* playKey = "F1";
  const char* stopKey = "Escape";
  int settleMs = 1000;  // from the window to the first press
};

Figures MeasurePlayer(const Options& o, const PlayerRun& p, const std::string& dir, Keyboard& kb, Recorder& rec) {
  Figures f;
  const std::string log = dir + "/" + p.name + ".log";
  const auto t0 = Clock::now();
  pid_t pid = Spawn(p.argv, p.env, log);
  Window w = 0;
  while (!(w = kb.Find(p.title)) && Clock::now() - t0 < std::chrono::seconds(60)) SleepMs(2);
  if (!w) {
    Stop(pid);
    f.note = "the window did not appear (see " + log + ")";
    return f;
  }
  f.startSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
  SleepMs(p.settleMs);
  kb.Focus(w);
  SleepMs(50);
  f.firstPressMs = TimePress(kb, rec, p.playKey);
  if (!Silence(kb, rec, p.stopKey)) f.note = "the sound did not stop";
  if (o.verbose) std::printf("%s first press: %s\n", p.name.c_str(), Ms(f.firstPressMs).c_str());
  std::vector<double> times;
  for (int i = 0; i < o.presses; ++i) {
    SleepMs(300);
    kb.Focus(w);
    const double ms = TimePress(kb, rec, p.playKey);
    const bool silent = Silence(kb, rec, p.stopKey);
    if (o.verbose) std::printf("%s press %d: %s%s\n", p.name.c_str(), i + 1, Ms(ms).c_str(), silent ? "" : " (still sounding)");
    if (!std::isnan(ms)) times.push_back(ms);
  }
  f.presses = static_cast<int>(times.size());
  if (f.presses * 2 < o.presses) {
    // Most presses found the previous sound still going: no median to speak of.
    f.note += std::string(f.note.empty() ? "" : "; ") + "only " + std::to_string(f.presses) + " of " +
              std::to_string(o.presses) + " repeated presses measurable (the previous sound had not ended)";
    times.clear();
  }
  f.medianMs = Median(times);
  if (!times.empty()) {
    f.minMs = *std::min_element(times.begin(), times.end());
    f.maxMs = *std::max_element(times.begin(), times.end());
  }
  // Idle, once a device kept after the last stop was let go (5 s).
  SleepMs(6000);
  f.idle = Measure(pid, o.idleSeconds);
  f.rssMiB = RssMiB(pid);
  kb.Focus(w);
  f.afterIdleMs = TimePress(kb, rec, p.playKey);
  if (!p.stopKey) {
    // That was a short sound: the next press starts the long one.
    Silence(kb, rec, nullptr);
    kb.Press(p.playKey);
  }
  SleepMs(500);
  f.playing = Measure(pid, o.playSeconds);
  const jack_time_t last = rec.lastSound.load();
  if (last == 0 || jack_get_time() - last > 100000) {
    f.playing = Load{};
    f.playingInvalid = true;
    f.note += std::string(f.note.empty() ? "" : "; ") + "no sound while its CPU was measured playing";
  }
  Silence(kb, rec, p.stopKey);
  Stop(pid);
  f.measured = true;
  return f;
}

PlayerRun CuewellRun(const Options& o, const std::string& dir, const std::string& display, const std::string& server,
                     const std::string& alsaConf, const std::string& longTone) {
  const std::string registry = dir + "/registry.sqlite";
  setenv("CUEWELL_REGISTRY", registry.c_str(), 1);
  WriteRegValue(HKEY_CURRENT_USER, "Quillworks\\Cartola", "0File1", TMMVariant(longTone));
  PlayerRun p;
  p.name = "cuewell";
  p.title = "Cuewell";
  p.argv = {o.player};
  p.env = {"DISPLAY=" + display,          "CUEWELL_REGISTRY=" + registry, "CUEWELL_WAVEOUT=alsa:cwbench",
           "ALSA_CONFIG_PATH=" + alsaConf, "JACK_DEFAULT_SERVER=" + server, "JACK_NO_START_SERVER=1",
           "QT_QPA_PLATFORM=xcb"};
  return p;
}

// Linux Show Player: a session of short cues and a long last one, each on
// ALSA's cwbench through its own ALSA output element; Space is GO (each GO
// starts the next cue). Its settings live in a home of the run's own.
PlayerRun ShowPlayerRun(const Options& o, const std::string& dir, const std::string& display, const std::string& server,
                        const std::string& alsaConf, const std::string& shortTone, const std::string& longTone) {
  const std::string session = dir + "/session.lsp";
  std::ofstream out(session);
  out << "{\"application\": {\"layout\": \"List Layout\"}, \"plugins\": {}, \"cues\": [";
  const int shortCues = o.presses + 2;
  for (int i = 0; i <= shortCues; ++i) {
    out << (i ? ", " : "") << "{\"_type_\": \"MediaCue\", \"id\": \"cue" << i << "\", \"index\": " << i
        << ", \"name\": \"cue " << i << "\", \"_media_\": {\"pipe\": [\"UriInput\", \"Volume\", \"AlsaSink\"], \"elements\": "
        << "{\"UriInput\": {\"uri\": \"file://" << (i < shortCues ? shortTone : longTone)
        << "\"}, \"AlsaSink\": {\"device\": \"cwbench\"}}}}";
  }
  out << "]}\n";
  out.close();
  mkdir((dir + "/home").c_str(), 0700);
  PlayerRun p;
  p.name = "linux-show-player";
  p.title = "Linux Show Player";
  p.argv = {"linux-show-player", "-f", session};
  p.env = {"DISPLAY=" + display,          "HOME=" + dir + "/home",        "ALSA_CONFIG_PATH=" + alsaConf,
           "JACK_DEFAULT_SERVER=" + server, "JACK_NO_START_SERVER=1",     "QT_QPA_PLATFORM=xcb"};
  p.playKey = "space";
  p.stopKey = nullptr;
  p.settleMs = 2000;
  return p;
}

std::string Ms(double v) {
  if (std::isnan(v)) return "-";
  char b[32];
  std::snprintf(b, sizeof b, "%.1f ms", v);
  return b;
}
std::string Num(double v, const char* unit) {
  char b[48];
  std::snprintf(b, sizeof b, "%.2f%s", v, unit);
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  {
    char self[4096] = {};
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string d = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string("./x");
    o.player = d.substr(0, d.rfind('/')) + "/cuewell";
  }
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) Die(a + " needs a value");
      return argv[++i];
    };
    if (a == "--presses") o.presses = std::max(1, std::stoi(next()));
    else if (a == "--period") o.period = std::stoi(next());
    else if (a == "--idle-seconds") o.idleSeconds = std::stoi(next());
    else if (a == "--play-seconds") o.playSeconds = std::stoi(next());
    else if (a == "--player") o.player = next();
    else if (a == "--verbose") o.verbose = true;
    else {
      std::printf(
          "Usage: cuewell_latency [--presses N] [--period FRAMES] [--idle-seconds S] [--play-seconds S]\n"
          "                       [--player PATH] [--verbose]\n");
      return a == "--help" ? 0 : 2;
    }
  }
  if (access(o.player.c_str(), X_OK) != 0) Die("no player at " + o.player);
  for (const char* tool : {"/usr/bin/Xvfb", "/usr/bin/jackd"})
    if (access(tool, X_OK) != 0) Die(std::string(tool) + " is missing (scripts/install-deps)");
  if (access("/usr/lib/x86_64-linux-gnu/alsa-lib/libasound_module_pcm_jack.so", R_OK) != 0)
    Die("the ALSA JACK plug-in is missing (Debian package libasound2-plugins)");

  char tmpl[] = "/tmp/cuewell-latency-XXXXXX";
  if (!mkdtemp(tmpl)) Die("no temporary folder");
  const std::string dir = tmpl;
  const std::string display = ":" + std::to_string(100 + getpid() % 800);
  const std::string server = "cuewell-latency-" + std::to_string(getpid());

  pid_t xvfb = Spawn({"Xvfb", display, "-screen", "0", "1280x1024x24", "-nolisten", "tcp"}, {}, dir + "/xvfb.log");
  const std::string socket = "/tmp/.X11-unix/X" + display.substr(1);
  for (int i = 0; i < 500 && access(socket.c_str(), F_OK) != 0; ++i) SleepMs(10);
  pid_t jackd = Spawn({"jackd", "-n", server, "-d", "dummy", "-r", "44100", "-p", std::to_string(o.period)},
                      {"JACK_NO_AUDIO_RESERVATION=1"}, dir + "/jackd.log");
  // The recorder's tries while the server comes up are not news.
  jack_set_error_function([](const char*) {});
  jack_set_info_function([](const char*) {});
  Recorder rec;
  for (int i = 0; i < 500 && !rec.client; ++i) {
    rec.Open(server);
    if (!rec.client) SleepMs(20);
  }
  if (!rec.client) Die("the JACK server did not start (see " + dir + "/jackd.log)");
  Keyboard kb;
  kb.Open(display);

  std::printf("Key press -> first sound: ALSA -> JACK (dummy, 44.1 kHz, %d-frame period) -> recorder, same run\n\n",
              o.period);
  const std::string alsaConf = dir + "/asound.conf";
  std::ofstream(alsaConf) << "</usr/share/alsa/alsa.conf>\n"
                          << "pcm.cwbench { type plug slave.pcm { type jack playback_ports { 0 cwlat:in_1 1 cwlat:in_2 } } }\n"
                          // For players that open ALSA's default device.
                          << "pcm.!default \"cwbench\"\n";
  const std::string longTone = dir + "/tone.wav", shortTone = dir + "/short.wav";
  WriteTone(longTone, 60000);
  WriteTone(shortTone, 400, 400);

  struct Column {
    const char* title;
    Figures f;
  } columns[3] = {{"Cuewell", {}}, {"Linux Show Player", {}}, {"Mixxx", {}}};
  columns[0].f = MeasurePlayer(o, CuewellRun(o, dir, display, server, alsaConf, longTone), dir, kb, rec);
  if (access("/usr/bin/linux-show-player", X_OK) == 0) {
    columns[1].f =
        MeasurePlayer(o, ShowPlayerRun(o, dir, display, server, alsaConf, shortTone, longTone), dir, kb, rec);
  } else {
    columns[1].f.note = "not installed (scripts/install-deps --peers)";
  }
  columns[2].f.note = access("/usr/bin/mixxx", X_OK) == 0
                          ? "installed, not driven: its sound device (PortAudio's ALSA list), the first start's "
                            "library dialogs and a track in a deck need a settings folder this tool does not "
                            "write yet"
                          : "not installed (scripts/install-deps --peers)";

  rec.Close();
  Stop(jackd);
  Stop(xvfb);

  auto row = [&](const char* label, auto cell) {
    std::printf("| %s |", label);
    for (const Column& c : columns) std::printf(" %s |", c.f.measured ? cell(c.f).c_str() : "-");
    std::printf("\n");
  };
  std::printf("| | Cuewell | Linux Show Player | Mixxx |\n|---|---|---|---|\n");
  const std::string repeat = "repeat press -> sound, median of " + std::to_string(o.presses);
  row(repeat.c_str(), [](const Figures& f) {
    return Ms(f.medianMs) + " (" + Ms(f.minMs) + " .. " + Ms(f.maxMs) + ", " + std::to_string(f.presses) + " heard)";
  });
  row("first press -> sound", [](const Figures& f) { return Ms(f.firstPressMs); });
  row("press after 6 s idle (Cuewell: device let go)", [](const Figures& f) { return Ms(f.afterIdleMs); });
  row("CPU idle (% of a core)", [](const Figures& f) { return Num(f.idle.cpuPercent, ""); });
  row("CPU playing a WAVE", [](const Figures& f) { return f.playingInvalid ? std::string("-") : Num(f.playing.cpuPercent, ""); });
  row("wake-ups/s idle / playing", [](const Figures& f) {
    char b[64];
    std::snprintf(b, sizeof b, "%.0f / %.0f", f.idle.wakesPerSecond, f.playing.wakesPerSecond);
    return f.playingInvalid ? std::to_string(static_cast<int>(f.idle.wakesPerSecond)) + " / -" : std::string(b);
  });
  row("start to main window", [](const Figures& f) { return Num(f.startSeconds, " s"); });
  row("RSS idle", [](const Figures& f) { return Num(f.rssMiB, " MiB"); });
  std::printf("\n");
  const bool ok = columns[0].f.measured;
  for (const Column& c : columns) {
    if (!c.f.note.empty()) std::printf("%s: %s\n", c.title, c.f.note.c_str());
  }
  if (o.verbose) {
    for (const Column& c : columns) {
      if (!c.f.measured) continue;
      for (const auto* load : {&c.f.idle, &c.f.playing}) {
        std::printf("\n%s, %s: wake-ups per second by thread\n", c.title, load == &c.f.idle ? "idle" : "playing");
        for (const auto& [name, rate] : load->wakesByThread) std::printf("  %-20s %8.1f\n", name.c_str(), rate);
      }
    }
  }
  if (!ok || o.verbose) {
    std::printf("\n(logs kept in %s)\n", dir.c_str());
  } else {
    std::filesystem::remove_all(dir);
  }
  return ok ? 0 : 1;
}

