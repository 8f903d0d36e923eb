/*
 * Runs a curses map-and-chat session from login to farewell. runInteractive sets the locale, opens
 * curses, has LoginForm produce a logged-in client and moves that client into Game, whose loop
 * reads keys and redraws. World is where the two threads meet: the receiver's callbacks write to
 * it under a mutex and put a byte in a pipe, and the loop polls that pipe together with stdin,
 * then copies the state out. Keys change Game's own fields or call the client, and the drawing
 * methods read those fields and the copied view. The locale must be set before curses starts, and
 * the receiver must stop before World and the pipe go.
 */
#include "tools/client/terminal.h"

#include <curses.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <langinfo.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/client.h"
#include "common/mutex.h"
#include "tools/client/screen_text.h"

namespace fernwick::tools {
namespace {

using client::ChatLine;
using client::Client;
using client::Player;
using namespace std::chrono_literals;

constexpr int kMinColumns = 50;
constexpr int kMinLines = 12;
// Bounds the memory the chat takes and also the work of World::refresh, which copies the whole
// history while it holds the lock.
constexpr size_t kChatKept = 500;
// At q: time for the last move and lines to show before DISCONNECT, since
// the server drops what it has not applied when a player leaves.
constexpr auto kLeaveWait = 1500ms;
// How long a note (a line not sent, leaving) stays in the status line.
constexpr auto kNoteShown = 3s;
constexpr int kCtrlC = 3, kCtrlL = 12, kCtrlU = 21, kEscape = 27, kDelete = 127, kBackspace = 8;

// Numbering starts at 1 because curses keeps pair 0 for the terminal's default colors.
enum ColorPair : short { kSelfColor = 1, kOtherColor, kSystemColor, kErrorColor };

// What the receiver thread hands the screen: the newest world, every chat
// line kept, and how the connection ended.
class World {
 public:
  explicit World(int wakeFd) : wakeFd_(wakeFd) {}

  struct View {
    // Counts changes. A fresh View and a fresh World both start at 0, so refresh reports nothing
    // new until the first take or ended.
    uint64_t version = 0;
    bool hasSnapshot = false;
    int64_t tick = 0;
    std::vector<Player> players;
    std::deque<ChatLine> chat;
    std::optional<client::Ending> ending;
  };

  // On the receiver thread.
  void take(const client::Snapshot& s) EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      view_.hasSnapshot = true;
      view_.tick = s.tick;
      view_.players = s.players;
      // Players are replaced by each snapshot but chat is appended, since a snapshot's chat lines
      // are added to the history already held. The oldest lines then go first once there are more
      // than kChatKept.
      view_.chat.insert(view_.chat.end(), s.chat.begin(), s.chat.end());
      while (view_.chat.size() > kChatKept) view_.chat.pop_front();
      ++view_.version;
    }
    // Comes after the version has changed and the lock is released. A wake sent earlier could let
    // the screen look, find the old version and go back to sleep.
    wake();
  }
  void ended(const client::Ending& e) EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      // The last players and chat stay in the view, so the final map remains on screen beside the
      // reason for the ending.
      view_.ending = e;
      ++view_.version;
    }
    wake();
  }

  // On the screen's thread: a copy, when anything changed since out's.
  bool refresh(View& out) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    // Comparing versions lets the loop call this on every pass at little cost; the full copy is
    // made only after a change, and several changes since the last call arrive as one.
    if (view_.version == out.version) return false;
    out = view_;
    return true;
  }

 private:
  void wake() {
    char byte = 1;
    (void)!write(wakeFd_, &byte, 1);  // a full pipe already wakes the screen
  }

  // Borrowed, not owned: Game::run opens the pipe and closes both ends itself. Being const, it can
  // be read in wake without the mutex.
  const int wakeFd_;
  Mutex mu_;
  View view_ GUARDED_BY(mu_);
};

// Converts with wcrtomb, so the bytes are in the encoding of the locale that runInteractive set. A
// character that encoding lacks gives an empty string, and the key press then adds nothing to the
// field.
std::string utf8Of(wchar_t c) {
  char buf[MB_LEN_MAX];
  std::mbstate_t state{};
  size_t n = wcrtomb(buf, c, &state);
  return n == static_cast<size_t>(-1) ? std::string() : std::string(buf, n);
}

// Pops bytes from the end until one that is not a UTF-8 continuation byte (10xxxxxx) has gone. For
// "é", bytes c3 a9, it removes a9, goes on, removes c3 and stops. An empty string is left as it
// is.
void dropLastCharacter(std::string& s) {
  while (!s.empty()) {
    bool continuation = (static_cast<unsigned char>(s.back()) & 0xc0) == 0x80;
    s.pop_back();
    if (!continuation) break;
  }
}

void put(int row, int col, std::string_view text, int width, attr_t attr = A_NORMAL) {
  // The login form has no minimum size, so widths worked out from COLS can be negative: with 15
  // columns its field room is 14 - 3 - 14 = -3, and nothing is drawn.
  if (width <= 0) return;
  attron(attr);
  mvaddstr(row, col, fitColumns(text, width).c_str());
  attroff(attr);
}

// Looks at the first byte alone, so a name starting with "é" (first byte c3) gives '?', as does an
// empty one. The result is a capital, a digit or '?', which keeps it distinct from the map's '@'
// and '*' and free of bits that would act as curses attributes.
char initialOf(const std::string& name) {
  unsigned char c = name.empty() ? '?' : static_cast<unsigned char>(name[0]);
  if (c >= 'a' && c <= 'z') return static_cast<char>(c - 'a' + 'A');
  if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return static_cast<char>(c);
  return '?';
}

int32_t clampToInt32(int64_t v) { return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); }

class Screen {
 public:
  explicit Screen(bool utf8) : utf8_(utf8) {}
  bool utf8() const { return utf8_; }
  std::string text(std::string_view s) const { return screenText(s, utf8_); }

 private:
  // LoginForm and Game hold references to this object, so it has to outlive them; runInteractive
  // declares it ahead of both.
  const bool utf8_;
};

// ---------------------------------------------------------------------------
// The login form

struct LoggedIn {
  // Owned by whoever holds the struct: submit fills it, and Game's constructor moves it out.
  std::unique_ptr<Client> client;
  client::Welcome welcome;
};

class LoginForm {
 public:
  LoginForm(const Screen& screen, std::string host, uint16_t port)
      : screen_(screen), host_(std::move(host)), port_(port) {}

  // A logged-in client, or none when the user gave up.
  std::optional<LoggedIn> run() {
    // get_wch blocks here because the form has nothing else to wait for. Game::run turns this off
    // again, since it waits in poll instead.
    nodelay(stdscr, FALSE);
    for (;;) {
      draw();
      wint_t key;
      int kind = get_wch(&key);
      if (kind == ERR) continue;
      if (kind == KEY_CODE_YES) {
        onKey(static_cast<int>(key));
      } else if (key == kEscape || key == kCtrlC) {
        return std::nullopt;
      } else if (key == '\n' || key == '\r') {
        if (focus_ < 2) {
          // submit gives no value on a failure, so the loop goes on with the name and password
          // still filled in and the error showing, ready to be corrected.
          ++focus_;
        } else if (auto done = submit()) {
          return done;
        }
      } else if (key == '\t') {
        focus_ = (focus_ + 1) % 3;
      } else {
        onCharacter(static_cast<wchar_t>(key));
      }
    }
  }

 private:
  void onKey(int key) {
    switch (key) {
      // Adding 2 modulo 3 is a step back without going negative: from the name (0) it wraps to the
      // action (2).
      case KEY_UP: focus_ = (focus_ + 2) % 3; break;
      case KEY_DOWN:
      case KEY_BTAB: focus_ = (focus_ + 1) % 3; break;
      case KEY_LEFT:
      case KEY_RIGHT:
        if (focus_ == 2) registering_ = !registering_;
        break;
      // Terminals report this key either as a key code or as character 8 or 127. Passing it on as
      // kDelete gives them one path.
      case KEY_BACKSPACE: onCharacter(kDelete); break;
      case KEY_ENTER:
        if (focus_ < 2) ++focus_;
        break;
      default: break;
    }
  }

  void onCharacter(wchar_t c) {
    // The action row takes no text, so letters typed there act as shortcuts: r picks registering,
    // l picks logging in and space toggles.
    if (focus_ == 2) {
      if (c == ' ') registering_ = !registering_;
      if (c == 'r' || c == 'R') registering_ = true;
      if (c == 'l' || c == 'L') registering_ = false;
      return;
    }
    std::string& field = focus_ == 0 ? name_ : password_;
    if (c == kDelete || c == kBackspace) {
      dropLastCharacter(field);
    } else if (c == kCtrlU) {
      field.clear();
    } else if (c >= 0x20 && c != kDelete) {
      field += utf8Of(c);
    }
  }

  std::optional<LoggedIn> submit() {
    if (name_.empty()) {
      error_ = "Type a name first.";
      focus_ = 0;
      return std::nullopt;
    }
    // Error and status are both drawn from row 10, so an old error has to go before the status is
    // shown.
    error_.clear();
    status_ = fmt::format("Connecting to {}:{} ...", host_, port_);
    // Drawn by hand because connecting holds up this thread and run's loop cannot draw meanwhile.
    // The status is cleared right after, so the next pass of the loop shows the form without it.
    draw();
    status_.clear();
    auto connected = Client::connect(host_, port_);
    if (!connected.ok()) {
      error_ = connected.message();
      return std::nullopt;
    }
    // Local until login succeeds: after a refusal it is destroyed on return, and the next try
    // connects afresh.
    auto client = std::move(connected).value();
    auto welcome = registering_ ? client->registerAccount(name_, password_) : client->logIn(name_, password_);
    if (!welcome.ok()) {
      // The prefix tells an answer from the server, such as a wrong password, from other failures,
      // whose message is shown as it is.
      error_ = welcome.refused() ? "The server says: " + welcome.message() : welcome.message();
      return std::nullopt;
    }
    return LoggedIn{std::move(client), welcome.value()};
  }

  void draw() {
    erase();
    int w = COLS - 1;
    mvhline(0, 0, ' ' | A_REVERSE, COLS);
    put(0, 0, fmt::format(" fernwick - {}:{}", host_, port_), w, A_REVERSE);
    const int left = 3, field = 14;
    put(2, left, "Log in, or register a new account.", w - left);
    auto label = [&](int row, int index, const char* text) {
      put(row, left, text, field, focus_ == index ? A_BOLD : A_NORMAL);
    };
    label(4, 0, "Name:");
    label(5, 1, "Password:");
    label(6, 2, "Action:");
    std::string name = screen_.text(name_);
    int room = w - left - field;
    int nameColumns = columns(name);
    // A long name shows its end, where the cursor is.
    while (nameColumns > room - 1 && !name.empty()) {
      name.erase(0, 1);
      nameColumns = columns(name);
    }
    put(4, left + field, name, room);
    // Stars stand in for the password, and they stop at room - 1 so that the cursor still has a
    // column after them.
    put(5, left + field,
        std::string(std::min<size_t>(password_.size(), static_cast<size_t>(std::max(room - 1, 0))), '*'),
        room);
    std::string choice = registering_ ? "( ) Log in   (*) Register" : "(*) Log in   ( ) Register";
    put(6, left + field, choice, room, focus_ == 2 ? A_BOLD : A_NORMAL);
    put(8, left, "Enter: next / go   Tab, Up, Down: field   Left, Right: log in or register   Esc: quit",
        w - left, A_DIM);
    if (!error_.empty()) {
      int row = 10;
      for (const auto& line : wrapColumns(screen_.text(error_), w - left)) {
        if (row >= LINES) break;
        put(row++, left, line, w - left, COLOR_PAIR(kErrorColor) | A_BOLD);
      }
    }
    if (!status_.empty()) put(10, left, status_, w - left);
    if (focus_ == 2) {
      curs_set(0);
    } else {
      curs_set(1);
      int col = focus_ == 0 ? nameColumns : static_cast<int>(std::min<size_t>(password_.size(), room - 1));
      move(focus_ == 0 ? 4 : 5, left + field + std::max(col, 0));
    }
    refresh();
  }

  const Screen& screen_;
  const std::string host_;
  const uint16_t port_;
  std::string name_, password_;
  bool registering_ = false;
  int focus_ = 0;  // name, password, action
  std::string error_, status_;
};

// ---------------------------------------------------------------------------
// The game

class Game {
 public:
  Game(const Screen& screen, LoggedIn in, std::string server)
      : screen_(screen),
        client_(std::move(in.client)),
        welcome_(std::move(in.welcome)),
        server_(std::move(server)) {}

  int run() {
    int pipeFds[2];
    // Non-blocking at both ends: the receiver thread must not stall on a full pipe, and the
    // draining loop below must end when the pipe is empty instead of waiting for another byte.
    if (pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) return 1;
    World world(pipeFds[1]);
    // The callbacks hold a reference to the local World and run on the receiver thread, which is
    // why the client is reset further down before this function returns.
    auto started = client_->startReceiving([&](const client::Snapshot& s) { world.take(s); },
                                           [&](const client::Ending& e) { world.ended(e); });
    if (!started.ok()) note(started.message());
    nodelay(stdscr, TRUE);
    bool dirty = true;
    while (!quit_) {
      if (world.refresh(view_)) {
        dirty = true;
        const Player* self = selfState();
        // The target is kept while snapshots still show the player short of it. With a target of
        // (7, 5), a snapshot at (6, 5) changes nothing, and the one at (7, 5) clears it.
        if (target_ && self && self->x == target_->first && self->y == target_->second) target_.reset();
      }
      if (dirty) draw();
      dirty = false;
      pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {pipeFds[0], POLLIN, 0}};
      // The result is not needed: after a timeout or a signal the reads below simply find what
      // there is. The pipe is drained before the next world.refresh, so a change arriving after
      // the drain leaves a byte that ends the next poll at once.
      poll(fds, 2, 1000);
      char drain[64];
      while (read(pipeFds[0], drain, sizeof drain) > 0) {
      }
      wint_t key;
      // Reads until ERR because curses may have taken several keys from stdin into its own buffer,
      // where poll cannot see them.
      for (int kind; (kind = get_wch(&key)) != ERR;) {
        onInput(kind, key);
        dirty = true;
        if (quit_) break;
      }
    }
    client_.reset();  // joins the receiver before the World goes
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    return 0;
  }

 private:
  // The pointer leads into view_.players, so it holds only until the next world.refresh replaces
  // the view. It is null before the first snapshot, or when a snapshot does not list this player.
  const Player* selfState() const {
    auto it = std::find_if(view_.players.begin(), view_.players.end(),
                           [&](const Player& p) { return p.id == welcome_.playerID; });
    return it == view_.players.end() ? nullptr : &*it;
  }
  std::pair<int32_t, int32_t> selfPosition() const {
    const Player* self = selfState();
    // Falls back on the position from the welcome, which gives the title and the map a center
    // before a snapshot has come.
    return self ? std::pair(self->x, self->y) : std::pair(welcome_.x, welcome_.y);
  }

  void onInput(int kind, wint_t key) {
    if (kind == KEY_CODE_YES && key == KEY_RESIZE) return;  // the next draw lays out anew
    // The kind has to be checked along with the value, because key codes and characters overlap as
    // numbers: KEY_UP is 259 in ncurses, and so is the character U+0103. Ctrl-L is handled ahead
    // of typing_ so that it repaints in both modes.
    if (kind != KEY_CODE_YES && key == kCtrlL) {
      clearok(curscr, TRUE);
      return;
    }
    if (typing_) {
      onTyping(kind, key);
      return;
    }
    if (kind == KEY_CODE_YES) {
      switch (key) {
        case KEY_UP: step(0, -1); break;
        case KEY_DOWN: step(0, 1); break;
        case KEY_LEFT: step(-1, 0); break;
        case KEY_RIGHT: step(1, 0); break;
        // No upper limit here, because how far back the chat goes depends on how it wraps;
        // drawChat brings the value into range.
        case KEY_PPAGE: scroll_ += 5; break;
        case KEY_NPAGE: scroll_ = std::max(0, scroll_ - 5); break;
        case KEY_ENTER: typing_ = true; break;
        default: break;
      }
      return;
    }
    switch (key) {
      case 'w':
      case 'W': step(0, -1); break;
      case 's':
      case 'S': step(0, 1); break;
      case 'a':
      case 'A': step(-1, 0); break;
      case 'd':
      case 'D': step(1, 0); break;
      case '\n':
      case '\r':
      case 't':
      case 'T': typing_ = true; break;
      case 'q':
      case 'Q':
      case kCtrlC: leave(); break;
      default: break;
    }
  }

  void onTyping(int kind, wint_t key) {
    if (kind == KEY_CODE_YES) {
      if (key == KEY_BACKSPACE) dropLastCharacter(input_);
      if (key == KEY_ENTER) sendInput();
      if (key == KEY_PPAGE) scroll_ += 5;
      if (key == KEY_NPAGE) scroll_ = std::max(0, scroll_ - 5);
      return;
    }
    if (key == '\n' || key == '\r') {
      sendInput();
    } else if (key == kEscape) {
      // The unfinished text stays in input_, so opening the input line again brings it back.
      typing_ = false;
    } else if (key == kDelete || key == kBackspace) {
      dropLastCharacter(input_);
    } else if (key == kCtrlU) {
      input_.clear();
    } else if (key == kCtrlC) {
      leave();
    } else if (key >= 0x20) {
      input_ += utf8Of(static_cast<wchar_t>(key));
    }
  }

  void sendInput() {
    // The line closes whatever happens, but input_ is cleared only after say succeeds. A line that
    // was not sent can be reopened with Enter and tried again.
    typing_ = false;
    if (input_.empty()) return;
    if (auto said = client_->say(input_); !said.ok()) {
      note("Not sent: " + said.message());
      return;
    }
    input_.clear();
    scroll_ = 0;
  }

  // Moves are absolute: each key press moves one cell on from where the
  // last press asked for, so quick presses add up before a snapshot shows.
  void step(int dx, int dy) {
    if (view_.ending) return;
    auto [x, y] = target_ ? *target_ : selfPosition();
    // The sum is made in 64 bits and then clamped, so a step right at x = INT32_MAX asks for the
    // same cell instead of overflowing.
    std::pair<int32_t, int32_t> next{clampToInt32(int64_t{x} + dx), clampToInt32(int64_t{y} + dy)};
    if (auto moved = client_->move(next.first, next.second); !moved.ok()) {
      note("Not sent: " + moved.message());
      return;
    }
    // Set only once the move has been accepted for sending, so a failed one does not shift the
    // start of the next step. From (5, 5), two quick presses of Right ask for (6, 5) and then (7,
    // 5).
    target_ = next;
  }

  void leave() {
    // run's loop ends after this key without drawing again, so the note below needs its own draw
    // before the waiting starts.
    quit_ = true;
    if (view_.ending) return;
    note("Leaving ...");
    draw();
    (void)client_->waitUntilApplied(kLeaveWait);
    (void)client_->disconnect();
  }

  // -------------------------------------------------------------------------
  // Drawing

  void draw() {
    erase();
    curs_set(0);
    if (COLS < kMinColumns || LINES < kMinLines) {
      auto text = fmt::format("The terminal is {}x{}; fernwick needs at least {}x{}.", COLS, LINES,
                              kMinColumns, kMinLines);
      int row = 0;
      for (const auto& line : wrapColumns(text, COLS - 1)) put(row++, 0, line, COLS - 1);
      refresh();
      return;
    }
    // Four rows are set aside: title, chat heading, input and status. With 30 lines and 100
    // columns, chat gets 26 / 3 = 8 rows, the map 18, the legend 33 columns and the map 67. At the
    // minimum of 12 lines, chat gets 3 and the map 5, which leaves 3 inside its frame.
    int chatRows = std::max(3, (LINES - 4) / 3);
    int mapRows = LINES - 4 - chatRows;
    int legendColumns = std::clamp(COLS / 3, 18, 34);
    int mapColumns = COLS - legendColumns;
    drawTitle();
    drawMap(1, mapRows, mapColumns);
    drawLegend(1, mapColumns, mapRows, legendColumns);
    drawChat(1 + mapRows, chatRows);
    drawInput(LINES - 2);
    drawStatus(LINES - 1);
    refresh();
  }

  void drawTitle() {
    auto [x, y] = selfPosition();
    std::string title = fmt::format(" fernwick - {} - {} (player {}) at ({}, {})", server_,
                                    screen_.text(welcome_.username), welcome_.playerID, x, y);
    mvhline(0, 0, ' ' | A_REVERSE, COLS);
    put(0, 0, title, COLS, A_REVERSE);
  }

  void drawMap(int top, int rows, int cols) {
    // The frame, with the map's own rows and columns inside it.
    mvaddch(top, 0, ACS_ULCORNER);
    mvhline(top, 1, ACS_HLINE, cols - 2);
    mvaddch(top, cols - 1, ACS_URCORNER);
    mvvline(top + 1, 0, ACS_VLINE, rows - 2);
    mvvline(top + 1, cols - 1, ACS_VLINE, rows - 2);
    mvaddch(top + rows - 1, 0, ACS_LLCORNER);
    mvhline(top + rows - 1, 1, ACS_HLINE, cols - 2);
    mvaddch(top + rows - 1, cols - 1, ACS_LRCORNER);
    put(top, 2, " map ", cols - 4);
    int innerRows = rows - 2, innerCols = cols - 2;
    int centerRow = innerRows / 2, centerCol = innerCols / 2;
    auto [selfX, selfY] = selfPosition();
    // Who stands on each visible cell.
    std::map<std::pair<int, int>, std::vector<const Player*>> cells;
    for (const auto& p : view_.players) {
      // Widened to 64 bits because two 32-bit positions can be further apart than an int holds. In
      // an area 65 wide and 16 high the center is column 32, row 8, so with the player at (5, 5)
      // someone at (8, 3) lands on column 35, row 6.
      int64_t col = int64_t{p.x} - selfX + centerCol;
      int64_t row = int64_t{p.y} - selfY + centerRow;
      if (col < 0 || col >= innerCols || row < 0 || row >= innerRows) continue;
      cells[{static_cast<int>(row), static_cast<int>(col)}].push_back(&p);
    }
    for (int r = 0; r < innerRows; ++r) {
      for (int c = 0; c < innerCols; ++c) mvaddch(top + 1 + r, 1 + c, '.' | A_DIM);
    }
    for (const auto& [at, here] : cells) {
      bool self =
          std::any_of(here.begin(), here.end(), [&](const Player* p) { return p->id == welcome_.playerID; });
      // The player's own mark wins over '*' on a shared cell. A cell's list is never empty, since
      // the entry is made by adding a player to it, so here[0] exists.
      chtype ch = self ? '@' : here.size() > 1 ? '*' : static_cast<chtype>(initialOf(here[0]->name));
      attr_t attr = A_BOLD | COLOR_PAIR(self ? kSelfColor : kOtherColor);
      mvaddch(top + 1 + at.first, 1 + at.second, ch | attr);
    }
    // Where the player stands, even before the first snapshot lists it.
    if (!cells.count({centerRow, centerCol})) {
      mvaddch(top + 1 + centerRow, 1 + centerCol, '@' | A_BOLD | COLOR_PAIR(kSelfColor));
    }
  }

  void drawLegend(int top, int left, int rows, int cols) {
    int col = left + 1, width = cols - 2;
    int row = top;
    put(row++, col, fmt::format("Players ({} online)", view_.players.size()), width, A_BOLD);
    const auto self = selfPosition();
    std::vector<const Player*> order;
    for (const auto& p : view_.players) order.push_back(&p);
    auto distance = [&](const Player* p) {
      return std::abs(int64_t{p->x} - self.first) + std::abs(int64_t{p->y} - self.second);
    };
    // Puts the player first, then the others by steps away (columns plus rows), with ties going by
    // name. Stable sorting leaves full ties in the snapshot's order.
    std::stable_sort(order.begin(), order.end(), [&](const Player* a, const Player* b) {
      bool aSelf = a->id == welcome_.playerID, bSelf = b->id == welcome_.playerID;
      if (aSelf != bSelf) return aSelf;
      return distance(a) != distance(b) ? distance(a) < distance(b) : a->name < b->name;
    });
    const int keyRows = 3;  // what the marks mean, at the bottom
    int listEnd = top + rows - keyRows - 1;
    for (size_t i = 0; i < order.size(); ++i) {
      const Player* p = order[i];
      // The last free row becomes a count if more than one player is left, and otherwise shows
      // that player. With 18 rows the list has rows 2 to 15: 14 players fit exactly, while 20 show
      // 13 and then "+7 more".
      if (row == listEnd && i + 1 < order.size()) {
        put(row++, col, fmt::format("+{} more", order.size() - i), width, A_DIM);
        break;
      }
      if (row > listEnd) break;
      bool mine = p->id == welcome_.playerID;
      char mark = mine ? '@' : initialOf(p->name);
      mvaddch(row, col, static_cast<chtype>(mark) | A_BOLD | COLOR_PAIR(mine ? kSelfColor : kOtherColor));
      put(row++, col + 2, fmt::format("{} ({}, {}){}", screen_.text(p->name), p->x, p->y, mine ? " you" : ""),
          width - 2);
    }
    row = top + rows - keyRows;
    put(row++, col, "@ you   A-Z others", width, A_DIM);
    put(row++, col, "* several here", width, A_DIM);
    put(row, col, utf8() ? "\xE2\x86\x91 is y-1, \xE2\x86\x92 is x+1" : "up is y-1, right is x+1", width,
        A_DIM);
  }

  bool utf8() const { return screen_.utf8(); }

  std::string chatText(const ChatLine& line) const {
    // The timestamp is in nanoseconds; the division leaves whole seconds for localtime_r, and the
    // clock shows the viewer's local time.
    std::time_t seconds = static_cast<std::time_t>(line.timestamp / 1'000'000'000);
    std::tm local{};
    localtime_r(&seconds, &local);
    char clock[8];
    std::strftime(clock, sizeof clock, "%H:%M", &local);
    if (line.fromSystem()) return fmt::format("{} * {}", clock, screen_.text(line.content));
    return fmt::format("{} {}: {}", clock, screen_.text(line.username), screen_.text(line.content));
  }

  void drawChat(int top, int rows) {
    mvhline(top, 0, ACS_HLINE, COLS);
    int width = COLS - 1;
    // The newest rows that fit, wrapped, above any scrolled-up part.
    std::vector<std::pair<std::string, attr_t>> lines;
    for (auto it = view_.chat.rbegin(); it != view_.chat.rend(); ++it) {
      // Stops once there are enough rows for the current scroll, so a long history is not wrapped
      // in full on each draw. A message's rows are added together, so the list may run a little
      // past the need.
      if (static_cast<int>(lines.size()) >= rows + scroll_) break;
      attr_t attr = it->fromSystem()                    ? COLOR_PAIR(kSystemColor)
                    : it->playerID == welcome_.playerID ? A_BOLD
                                                        : A_NORMAL;
      auto wrapped = wrapColumns(chatText(*it), width - 1);
      // Rows are collected from the bottom up, newest first, so a message's wrapped rows go in
      // backwards and index 0 is the newest row.
      for (auto w = wrapped.rbegin(); w != wrapped.rend(); ++w) lines.emplace_back(*w, attr);
    }
    // Scrolling past the oldest row stops here, with that row at the top of the pane. It comes
    // before the heading so that the number shown is the real one.
    scroll_ = std::clamp(scroll_, 0, std::max(0, static_cast<int>(lines.size()) - rows));
    put(top, 2,
        scroll_ > 0 ? fmt::format(" chat, {} rows back (PgDn) ", scroll_) : " chat (PgUp/PgDn scroll) ",
        COLS - 4);
    for (int r = 0; r < rows; ++r) {
      // Turns the newest-first list the right way up. With 8 rows and a scroll of 5, the top row
      // shows index 12 and the bottom row index 5; indexes past the end leave blank rows at the
      // top when there is little chat.
      size_t index = static_cast<size_t>(scroll_ + rows - 1 - r);
      if (index >= lines.size()) continue;
      put(top + 1 + r, 1, lines[index].first, width - 1, lines[index].second);
    }
  }

  void drawInput(int row) {
    if (!typing_) {
      put(row, 0, "  Enter: say something", COLS - 1, A_DIM);
      return;
    }
    std::string shown = screen_.text(input_);
    int room = COLS - 4;
    // Cuts whole characters from the front, a lead byte with its continuation bytes, until the end
    // of the text fits. The end is what matters while typing.
    while (columns(shown) > room && !shown.empty()) {
      size_t n = 1;
      while (n < shown.size() && (static_cast<unsigned char>(shown[n]) & 0xc0) == 0x80) ++n;
      shown.erase(0, n);
    }
    put(row, 0, "> " + shown, COLS - 1);
    curs_set(1);
    move(row, 2 + columns(shown));
  }

  void drawStatus(int row) {
    mvhline(row, 0, ' ' | A_REVERSE, COLS);
    // An ending takes the whole line, ahead of notes and key hints, because moving no longer does
    // anything and leaving is what remains.
    if (view_.ending) {
      put(row, 0, fmt::format(" Connection ended: {}. q: quit", screen_.text(view_.ending->text)), COLS - 1,
          A_REVERSE | A_BOLD | COLOR_PAIR(kErrorColor));
      return;
    }
    std::string rtt = "-";
    if (auto t = client_->lastMoveRoundTrip())
      rtt = fmt::format("{} ms", std::chrono::duration_cast<std::chrono::milliseconds>(*t).count());
    bool noting = !note_.empty() && std::chrono::steady_clock::now() < noteUntil_;
    std::string keys = noting    ? note_
                       : typing_ ? "Enter: send   Esc: cancel"
                                 : "arrows/WASD move, Enter chat, q quit";
    put(row, 0,
        fmt::format(" tick {} | {} online | move {} | {}",
                    view_.hasSnapshot ? std::to_string(view_.tick) : "-", view_.players.size(), rtt, keys),
        COLS - 1, A_REVERSE);
  }

  void note(std::string text) {
    // Replaces a note still showing and starts the time afresh. drawStatus compares the time with
    // the steady clock, so changes to the system time do not matter.
    note_ = std::move(text);
    noteUntil_ = std::chrono::steady_clock::now() + kNoteShown;
  }

  const Screen& screen_;
  std::unique_ptr<Client> client_;
  const client::Welcome welcome_;
  const std::string server_;
  World::View view_;
  std::optional<std::pair<int32_t, int32_t>> target_;  // the last move asked for, until it shows
  std::string input_;
  bool typing_ = false;
  int scroll_ = 0;    // chat rows scrolled back
  std::string note_;  // in the status line until noteUntil_
  std::chrono::steady_clock::time_point noteUntil_;
  bool quit_ = false;
};

// ncurses for the life of the object; the terminal is restored however the
// program leaves.
class Curses {
 public:
  Curses() {
    // initscr would end the program on an unusable terminal, whereas newterm returns null, which
    // lets runInteractive report it through ok().
    screen_ = newterm(nullptr, stdout, stdin);
    if (!screen_) return;
    raw();  // Ctrl-C is a key like q: the screen is restored before leaving
    noecho();
    keypad(stdscr, TRUE);
    // Curses waits this many milliseconds after an Esc byte to see whether an arrow or function
    // key sequence follows. A short wait makes Esc act at once in the form and the input line.
    set_escdelay(25);
    if (has_colors()) {
      start_color();
      use_default_colors();
      // The -1 background is the terminal's own, which curses accepts only after
      // use_default_colors.
      init_pair(kSelfColor, COLOR_YELLOW, -1);
      init_pair(kOtherColor, COLOR_CYAN, -1);
      init_pair(kSystemColor, COLOR_GREEN, -1);
      init_pair(kErrorColor, COLOR_RED, -1);
    }
  }
  ~Curses() {
    // When newterm failed there is no screen to end or free. Otherwise endwin restores the
    // terminal first, while the screen it works on still exists.
    if (!screen_) return;
    endwin();
    delscreen(screen_);
  }
  Curses(const Curses&) = delete;
  Curses& operator=(const Curses&) = delete;
  bool ok() const { return screen_ != nullptr; }

 private:
  SCREEN* screen_ = nullptr;
};

}  // namespace

int runInteractive(const std::string& host, uint16_t port) {
  // Must come before nl_langinfo and newterm: until then the program is in the "C" locale, and
  // both would go by that instead of the user's encoding.
  std::setlocale(LC_ALL, "");
  Screen screen(std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0);
  // A colon in the host means an IPv6 address, which needs brackets to set it apart from the port:
  // "::1" with port 7000 becomes "[::1]:7000".
  std::string server = host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port)
                                                           : fmt::format("{}:{}", host, port);
  std::optional<std::string> farewell;
  {
    // The inner block ends curses before the farewell is printed, so the text lands on the
    // restored terminal and stays there after the program exits.
    Curses curses;
    if (!curses.ok()) {
      fmt::print(stderr, "fernwick-client: cannot use this terminal (TERM={})\n",
                 getenv("TERM") ? getenv("TERM") : "");
      return 1;
    }
    auto in = LoginForm(screen, host, port).run();
    if (!in) return 0;
    // Copied now because the next line moves the login, name included, into Game.
    std::string name = in->welcome.username;
    Game(screen, std::move(*in), server).run();
    farewell = fmt::format("fernwick-client: {} left {}.", name, server);
  }
  if (farewell) fmt::print("{}\n", screen.text(*farewell));
  return 0;
}

}  // namespace fernwick::tools
