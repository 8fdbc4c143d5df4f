// The drawing side of the dashboard, on ncursesw. Every curses call happens on the drawing task.
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <cwchar>
#include <thread>

#include <fmt/format.h>
#include <ncursesw/curses.h>

#include "cmd/stats/dashboard.h"

namespace kiv::cmd::stats {

int GaugePercent(double pct) {
  if (!(pct > 0)) return 0;  // NaN too
  return pct >= 100 ? 100 : int(pct);
}

namespace {

enum Pair : short { White = 1, Cyan, Green, Magenta, Red, Blue, Yellow };

// Columns x0..x1-1, rows y0..y1-1.
struct Rect {
  int x0, y0, x1, y1;
  int InnerW() const { return x1 - x0 - 2; }
  int InnerH() const { return y1 - y0 - 2; }
};

constexpr Rect kStatus{0, 0, 50, 5}, kHeap{0, 5, 25, 8}, kHostMem{0, 8, 25, 11}, kNet{25, 5, 50, 11},
    kTasks{50, 0, 75, 11}, kMemory{75, 0, 115, 11}, kLoad{115, 0, 150, 11};
static_assert(kMemory.x1 - kMemory.x0 - 2 == int(kKeepValues), "the widest chart keeps the values");

// The text of s that fits into `cols` terminal columns (wide characters count two).
std::string Fit(const std::string& s, int cols, int* used = nullptr) {
  std::mbstate_t st{};
  std::string out;
  int w = 0;
  const char* p = s.c_str();
  const char* end = p + s.size();
  while (p < end) {
    wchar_t wc;
    size_t n = std::mbrtowc(&wc, p, size_t(end - p), &st);
    if (n == 0 || n == size_t(-1) || n == size_t(-2)) break;
    int cw = ::wcwidth(wc);
    if (cw < 0) cw = 0;
    if (w + cw > cols) break;
    out.append(p, n);
    w += cw;
    p += n;
  }
  if (used) *used = w;
  return out;
}

void Put(int y, int x, const std::string& s, short pair, int cols) {
  if (cols <= 0) return;
  attron(COLOR_PAIR(pair));
  mvaddstr(y, x, Fit(s, cols).c_str());
  attroff(COLOR_PAIR(pair));
}

void Box(const Rect& r, short border, const std::string& title, short titlePair) {
  attron(COLOR_PAIR(border));
  mvaddch(r.y0, r.x0, ACS_ULCORNER);
  mvaddch(r.y0, r.x1 - 1, ACS_URCORNER);
  mvaddch(r.y1 - 1, r.x0, ACS_LLCORNER);
  mvaddch(r.y1 - 1, r.x1 - 1, ACS_LRCORNER);
  mvhline(r.y0, r.x0 + 1, ACS_HLINE, r.x1 - r.x0 - 2);
  mvhline(r.y1 - 1, r.x0 + 1, ACS_HLINE, r.x1 - r.x0 - 2);
  mvvline(r.y0 + 1, r.x0, ACS_VLINE, r.y1 - r.y0 - 2);
  mvvline(r.y0 + 1, r.x1 - 1, ACS_VLINE, r.y1 - r.y0 - 2);
  attroff(COLOR_PAIR(border));
  for (int y = r.y0 + 1; y < r.y1 - 1; ++y) mvhline(y, r.x0 + 1, ' ', r.InnerW());
  if (!title.empty()) Put(r.y0, r.x0 + 2, title, titlePair, r.x1 - r.x0 - 4);
}

// Wrapped text inside the box.
void Paragraph(const Rect& r, const std::string& text, short pair) {
  int y = r.y0 + 1;
  size_t start = 0;
  while (y < r.y1 - 1 && start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    do {
      int used = 0;
      std::string part = Fit(line, r.InnerW(), &used);
      Put(y++, r.x0 + 1, part, pair, r.InnerW());
      line.erase(0, part.empty() ? line.size() : part.size());
    } while (!line.empty() && y < r.y1 - 1);
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
}

void Gauge(const Rect& r, int percent, short bar) {
  int w = r.InnerW() * percent / 100;
  int mid = r.y0 + 1 + r.InnerH() / 2;
  std::string label = fmt::format("{}%", percent);
  int lx = r.x0 + 1 + (r.InnerW() - int(label.size())) / 2;
  for (int y = r.y0 + 1; y < r.y1 - 1; ++y) {
    attron(COLOR_PAIR(bar) | A_REVERSE);
    mvhline(y, r.x0 + 1, ' ', w);
    attroff(COLOR_PAIR(bar) | A_REVERSE);
  }
  for (size_t i = 0; i < label.size(); ++i) {
    int x = lx + int(i);
    bool onBar = x < r.x0 + 1 + w;
    attron(onBar ? (COLOR_PAIR(bar) | A_REVERSE) : COLOR_PAIR(White));
    mvaddch(mid, x, chtype(label[i]));
    attroff(onBar ? (COLOR_PAIR(bar) | A_REVERSE) : COLOR_PAIR(White));
  }
}

// The last values that fit into `n` columns.
std::vector<double> Tail(const std::vector<double>& v, size_t n) {
  return v.size() <= n ? v : std::vector<double>(v.end() - std::ptrdiff_t(n), v.end());
}

// One sparkline: a title row, then bars of eighth blocks over `rows` rows, scaled to the maximum.
void Sparkline(int x, int y, int w, int rows, const std::string& title, const std::vector<double>& values,
               short line) {
  static const char* kBlocks[] = {" ", "▁", "▂", "▃", "▄", "▅", "▆", "▇", "█"};
  Put(y, x, title, White, w);
  auto v = Tail(values, size_t(w));
  double max = 0;
  for (double d : v) max = std::max(max, d);
  attron(COLOR_PAIR(line));
  for (size_t i = 0; i < v.size(); ++i) {
    int eighths = max > 0 ? int(std::lround(v[i] / max * rows * 8)) : 0;
    for (int row = 0; row < rows; ++row) {
      int here = std::clamp(eighths - row * 8, 0, 8);
      mvaddstr(y + rows - row, x + int(i), kBlocks[here]);
    }
  }
  attroff(COLOR_PAIR(line));
}

std::string Shortest(double v) { return fmt::format("{}", v); }

void BarChart(const Rect& r, const std::string& title, const std::vector<double>& values) {
  Box(r, White, title, Cyan);
  const int barW = 3, gap = 1, rows = r.InnerH() - 1;  // the last row holds the labels
  double max = 0;
  for (double d : values) max = std::max(max, d);
  for (size_t i = 0; i < values.size(); ++i) {
    int x = r.x0 + 1 + int(i) * (barW + gap);
    if (x + barW > r.x1 - 1) break;
    int h = max > 0 ? int(std::lround(values[i] / max * rows)) : 0;
    attron(COLOR_PAIR(Green) | A_REVERSE);
    for (int k = 0; k < h; ++k) mvhline(r.y1 - 3 - k, x, ' ', barW);
    attroff(COLOR_PAIR(Green) | A_REVERSE);
    Put(r.y1 - 3, x, Shortest(values[i]), Red, barW);
    Put(r.y1 - 2, x, fmt::format("S{}", i), White, barW);
  }
}

// A line chart on braille dots (2 x 4 per cell) with a left axis of values and a bottom axis.
void Plot(const Rect& r, const std::string& title, const std::vector<std::vector<double>>& series) {
  Box(r, White, title, Cyan);
  const int labelW = 5;
  const int left = r.x0 + 1 + labelW, top = r.y0 + 1, bottom = r.y1 - 3;  // last inner row: x labels
  const int w = r.x1 - 1 - left - 1, h = bottom - top + 1;
  if (w <= 0 || h <= 0) return;
  double max = 0;
  for (auto& s : series)
    for (double d : Tail(s, size_t(w))) max = std::max(max, d);
  attron(COLOR_PAIR(White));
  mvvline(top, left - 1, ACS_VLINE, h);
  mvaddch(bottom + 1, left - 1, ACS_LLCORNER);
  mvhline(bottom + 1, left, ACS_HLINE, w);
  attroff(COLOR_PAIR(White));
  Put(top, r.x0 + 1, fmt::format("{:.2f}", max), White, labelW - 1);
  Put(bottom, r.x0 + 1, "0", White, labelW - 1);
  if (max <= 0) return;
  std::vector<std::vector<uint8_t>> dots(size_t(h), std::vector<uint8_t>(size_t(w), 0));
  std::vector<std::vector<short>> colour(size_t(h), std::vector<short>(size_t(w), 0));
  static const uint8_t kBit[4][2] = {{0x01, 0x08}, {0x02, 0x10}, {0x04, 0x20}, {0x40, 0x80}};
  const short kColours[] = {Yellow, Green};
  auto set = [&](int dx, int dy, short c) {
    if (dx < 0 || dy < 0 || dx >= w * 2 || dy >= h * 4) return;
    dots[size_t(dy / 4)][size_t(dx / 2)] |= kBit[dy % 4][dx % 2];
    colour[size_t(dy / 4)][size_t(dx / 2)] = c;
  };
  for (size_t k = 0; k < series.size(); ++k) {
    auto v = Tail(series[k], size_t(w));
    auto dotY = [&](double d) { return h * 4 - 1 - int(std::lround(d / max * (h * 4 - 1))); };
    for (size_t i = 0; i + 1 < v.size() || (v.size() == 1 && i == 0); ++i) {
      int xa = int(i) * 2, ya = dotY(v[i]);
      int xb = v.size() == 1 ? xa : int(i + 1) * 2, yb = v.size() == 1 ? ya : dotY(v[i + 1]);
      int steps = std::max(std::abs(xb - xa), std::abs(yb - ya));
      for (int s = 0; s <= steps; ++s) {
        int x = steps ? xa + (xb - xa) * s / steps : xa, y = steps ? ya + (yb - ya) * s / steps : ya;
        set(x, y, kColours[k % 2]);
      }
      if (v.size() == 1) break;
    }
  }
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      if (!dots[size_t(y)][size_t(x)]) continue;
      wchar_t cell[2] = {wchar_t(0x2800 + dots[size_t(y)][size_t(x)]), 0};
      attron(COLOR_PAIR(colour[size_t(y)][size_t(x)]));
      mvaddwstr(top + y, left + x, cell);
      attroff(COLOR_PAIR(colour[size_t(y)][size_t(x)]));
    }
}

std::string LocalTime(Time t) {
  std::time_t s = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&s, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// What the screen shows; drawn whole on every change.
struct View {
  std::string statusTitle = "请稍候...", statusText = "PRESS q TO QUIT";
  short statusPair = White;
  int heapPct = 0, memPct = 0;
  std::string heapTitle = "堆内存", memTitle = "物理内存";
  std::string taskTitle = "协程数", memoryTitle = "内存占用", sentTitle = "Sent(kb)", recvTitle = "Rev(kb)";
  std::vector<double> tasks, memory, sent, recv;
  std::vector<std::vector<double>> load;
};

void Draw(const View& v) {
  Box(kStatus, Cyan, v.statusTitle, White);
  Paragraph(kStatus, v.statusText, v.statusPair);
  Box(kHeap, White, v.heapTitle, Cyan);
  Gauge(kHeap, v.heapPct, Green);
  Box(kHostMem, White, v.memTitle, Cyan);
  Gauge(kHostMem, v.memPct, Magenta);
  Box(kNet, White, "Network", Cyan);
  {
    int rows = (kNet.InnerH() - 2) / 2;  // two lines, each a title row and its bars
    Sparkline(kNet.x0 + 1, kNet.y0 + 1, kNet.InnerW(), rows, v.sentTitle, v.sent, Cyan);
    Sparkline(kNet.x0 + 1, kNet.y0 + 2 + rows, kNet.InnerW(), rows, v.recvTitle, v.recv, Red);
  }
  BarChart(kTasks, v.taskTitle, v.tasks);
  Box(kMemory, White, "内存占用", Cyan);
  Sparkline(kMemory.x0 + 1, kMemory.y0 + 1, kMemory.InnerW(), kMemory.InnerH() - 1, v.memoryTitle, v.memory, Blue);
  Plot(kLoad, "平均负载(1分钟/5分钟)", v.load);
  refresh();
}

void Update(View& v, const DataStream& ds, Shared& shared) {
  v.statusTitle = "更新时间: " + LocalTime(ds.Timestamp);
  v.statusText = fmt::format("在线：{} 访客：{}\n\nPRESS q TO QUIT", ds.LoginCount, ds.GuestCount);
  v.heapTitle = fmt::format("堆内存({:.0f}Mb/{:.0f}Mb)", ds.HeapInuse, ds.HeapSys);
  v.heapPct = GaugePercent(ds.HeapPct);
  v.memPct = GaugePercent(ds.SvrMemoryPct);
  if (!ds.MemoryUsage.empty()) {
    v.memoryTitle = fmt::format("内存占用({:.2f}mb/Max{:.2f}mb)", ds.MemoryUsage.back(), ds.MaxMemoryUsage);
    v.memory = ds.MemoryUsage;
  }
  // From the second update of a connection on.
  if (shared.Updates() > 0 && !ds.LoadAverage1m.empty()) v.load = {ds.LoadAverage1m, ds.LoadAverage5m};
  if (!ds.Goroutines.empty()) {
    v.tasks = FitList(ds.Goroutines, 6);
    v.taskTitle = fmt::format("协程数({}/Max{})", int64_t(ds.Goroutines.back()), ds.MaxGoroutines);
  }
  if (!ds.SentRate.empty()) {
    v.sentTitle = fmt::format("Sent: {:.2f}Kb", ds.SentRate.back());
    v.sent = ds.SentRate;
  }
  if (!ds.RecvRate.empty()) {
    v.recvTitle = fmt::format("Recv: {:.2f}Kb", ds.RecvRate.back());
    v.recv = ds.RecvRate;
  }
  shared.CountUpdate();
}

[[noreturn]] void Quit(int status) {
  endwin();
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace

void Render(Shared& shared) {
  std::setlocale(LC_ALL, "");
  if (!newterm(nullptr, stdout, stdin)) {
    std::printf("failed to initialize termui: %s\n", "cannot open the terminal");
    std::fflush(nullptr);
    std::_Exit(1);
  }
  raw();  // Ctrl-C arrives as a key, so the terminal is restored before the process ends
  noecho();
  curs_set(0);
  keypad(stdscr, TRUE);
  timeout(50);
  if (has_colors()) {
    start_color();
    use_default_colors();
    init_pair(White, COLOR_WHITE, -1);
    init_pair(Cyan, COLOR_CYAN, -1);
    init_pair(Green, COLOR_GREEN, -1);
    init_pair(Magenta, COLOR_MAGENTA, -1);
    init_pair(Red, COLOR_RED, -1);
    init_pair(Blue, COLOR_BLUE, -1);
    init_pair(Yellow, COLOR_YELLOW, -1);
  }
  View v;
  erase();
  Draw(v);
  auto nextTick = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  bool red = false;
  while (true) {
    int ch = getch();
    if (ch == 'q' || ch == 3) Quit(0);
    if (ch == KEY_RESIZE) {
      erase();
      Draw(v);
    }
    bool changed = false;
    for (DataStream ds; shared.Take(ds);) {
      Update(v, ds, shared);
      changed = true;
    }
    if (std::chrono::steady_clock::now() >= nextTick) {
      nextTick += std::chrono::seconds(1);
      red = !red;
      v.statusPair = red ? Red : White;
      if (std::string st = shared.StatusText(); !st.empty()) {
        v.statusTitle = "状态";
        v.statusText = st;
      }
      changed = true;
    }
    if (changed) Draw(v);
  }
}

int Run(int port) {
  static Shared shared;
  std::thread([] { Render(shared); }).detach();
  Receive(uint16_t(port), shared, [](Duration d) { std::this_thread::sleep_for(d); });
  return 0;
}

}  // namespace kiv::cmd::stats
