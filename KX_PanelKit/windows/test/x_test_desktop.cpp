/*
 * Starts an Xvfb child process, connects to it over xcb and lets a test place windows there and
 * read back what the screen shows. Start has to succeed before the calls that talk to the server,
 * since they use the connection and root window it stores. Calls that change something end in
 * Sync, so another client, such as the code under test, sees the change once they return. Queries
 * wait for their reply and turn a missing one into an empty or zero result. The destructor ends
 * both the connection and the server.
 */
#include "x_test_desktop.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QImage>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// Bounds the whole wait for the display number, however many pieces it arrives in.
constexpr int kStartMs = 30000;

// Walks PATH entry by entry and returns the first executable Xvfb, or an empty string. With
// "/a:/b" it tries /a/Xvfb, then /b/Xvfb, and stops when start reaches 6, past the length of 5.
std::string XvfbPath() {
  const char* path = getenv("PATH");
  std::string directories = path != nullptr ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= directories.size()) {
    size_t end = directories.find(':', start);
    if (end == std::string::npos) end = directories.size();
    const std::string candidate = directories.substr(start, end - start) + "/Xvfb";
    // An empty entry (end equals start) is skipped; it would otherwise turn into "/Xvfb" in the
    // root directory.
    if (end > start && access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return std::string();
}

// xcb allocates replies with malloc, so they go back through free. A null reply is fine here:
// unique_ptr then calls no deleter.
template <class Reply>
std::unique_ptr<Reply, decltype(&free)> Owned(Reply* reply) {
  return std::unique_ptr<Reply, decltype(&free)>(reply, &free);
}

// The 0 lets the server create a name it does not know yet, so NONE comes back only when the
// request itself fails.
xcb_atom_t Atom(xcb_connection_t* connection, const char* name) {
  auto reply = Owned(xcb_intern_atom_reply(
      connection, xcb_intern_atom(connection, 0, static_cast<uint16_t>(strlen(name)), name),
      nullptr));
  return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

// Reads one 32-bit item. An absent property, one of another type and a failed request all give 0,
// so callers treat 0 as "not set".
uint32_t Cardinal(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t property,
                  xcb_atom_t type) {
  auto reply = Owned(xcb_get_property_reply(
      connection, xcb_get_property(connection, 0, window, property, type, 0, 1), nullptr));
  if (!reply || reply->type != type || xcb_get_property_value_length(reply.get()) < 4) return 0;
  uint32_t value = 0;
  memcpy(&value, xcb_get_property_value(reply.get()), sizeof value);
  return value;
}

}  // namespace

bool XTestDesktop::Available() { return !XvfbPath().empty(); }

XTestDesktop::~XTestDesktop() {
  if (m_connection != nullptr) xcb_disconnect(m_connection);
  // The check matters because kill with -1, the value before Start, would signal every process
  // this one may signal. Waiting afterwards reaps the child, so none stays behind as a zombie.
  if (m_server > 0) {
    kill(m_server, SIGTERM);
    waitpid(m_server, nullptr, 0);
  }
}

// Returns false with a reason in failure. A server already forked by then stays in m_server and is
// ended by the destructor.
bool XTestDesktop::Start(int width, int height, std::string* failure) {
  const std::string program = XvfbPath();
  int ready[2];
  if (program.empty() || pipe2(ready, O_CLOEXEC) != 0) {
    *failure = "no Xvfb";
    return false;
  }
  const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  const std::string fd = std::to_string(ready[1]);
  m_server = fork();
  if (m_server == 0) {
    // Both pipe ends close on exec; clearing the flag on the write end alone lets Xvfb inherit it
    // under the number given to -displayfd.
    fcntl(ready[1], F_SETFD, 0);
    const int null = open("/dev/null", O_RDWR);
    dup2(null, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    // With -noreset the server keeps its state when the last client leaves.
    execl(program.c_str(), "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(),
          "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
    // Reached only if exec failed. _exit skips the exit handlers and stdio buffers copied from the
    // parent, and closes the write end, which ends the parent's wait.
    _exit(127);
  }
  // Without this the parent would itself hold the write end open, and read would never report the
  // end of the pipe when the server dies early.
  close(ready[1]);
  // The server writes its display number once it takes connections.
  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartMs);
  // The number may come in parts: "1" and then "2\n" are joined, and the display becomes ":12".
  // Only the newline proves it complete.
  while (number.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd wait{ready[0], POLLIN, 0};
    if (left.count() <= 0 || poll(&wait, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[16];
    const ssize_t n = read(ready[0], buffer, sizeof buffer);
    if (n <= 0) break;
    number.append(buffer, static_cast<size_t>(n));
  }
  close(ready[0]);
  if (number.find('\n') == std::string::npos) {
    *failure = "Xvfb reported no display";
    return false;
  }
  m_display = ":" + number.substr(0, number.find('\n'));
  m_connection = xcb_connect(m_display.c_str(), nullptr);
  // xcb_connect returns a connection object even on failure, so the error is asked for separately
  // and the destructor still disconnects it.
  if (xcb_connection_has_error(m_connection)) {
    *failure = "cannot connect to " + m_display;
    return false;
  }
  const xcb_screen_t* first = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data;
  m_root = first->root;
  m_depth = first->root_depth;
  return true;
}

void XTestDesktop::Sync() {
  // Once answered, every earlier request of this connection took effect
  // for every client.
  free(xcb_get_input_focus_reply(m_connection, xcb_get_input_focus(m_connection), nullptr));
}

// The id is generated on the client side, so the requests below can name the window before the
// server has answered anything.
xcb_window_t XTestDesktop::AddWindow(const WindowSpec& spec) {
  const xcb_window_t window = xcb_generate_id(m_connection);
  const uint32_t values[] = {spec.colour};
  xcb_create_window(m_connection, XCB_COPY_FROM_PARENT, window,
                    spec.parent != XCB_WINDOW_NONE ? spec.parent : m_root,
                    static_cast<int16_t>(spec.x), static_cast<int16_t>(spec.y),
                    static_cast<uint16_t>(spec.width), static_cast<uint16_t>(spec.height), 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, XCB_CW_BACK_PIXEL, values);
  if (spec.pid > 0) {
    const uint32_t pid = static_cast<uint32_t>(spec.pid);
    xcb_change_property(m_connection, XCB_PROP_MODE_REPLACE, window, Atom(m_connection, "_NET_WM_PID"),
                        XCB_ATOM_CARDINAL, 32, 1, &pid);
  }
  if (!spec.machine.empty())
    xcb_change_property(m_connection, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_CLIENT_MACHINE,
                        XCB_ATOM_STRING, 8, static_cast<uint32_t>(spec.machine.size()),
                        spec.machine.data());
  // Mapping comes after the properties, so a client that reacts to the window appearing already
  // finds its process id and machine.
  if (spec.mapped) xcb_map_window(m_connection, window);
  Sync();
  return window;
}

void XTestDesktop::Destroy(xcb_window_t window) {
  xcb_destroy_window(m_connection, window);
  Sync();
}

void XTestDesktop::SetActive(xcb_window_t window) {
  xcb_change_property(m_connection, XCB_PROP_MODE_REPLACE, m_root,
                      Atom(m_connection, "_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW, 32, 1, &window);
  Sync();
}

// Looks at direct children of the root only; a window added with another parent is not found.
std::vector<xcb_window_t> XTestDesktop::ShownWindowsOf(pid_t pid) {
  std::vector<xcb_window_t> shown;
  const xcb_atom_t wmPid = Atom(m_connection, "_NET_WM_PID");
  auto tree = Owned(xcb_query_tree_reply(m_connection, xcb_query_tree(m_connection, m_root), nullptr));
  if (!tree) return shown;
  const xcb_window_t* children = xcb_query_tree_children(tree.get());
  // The server lists children from bottom to top, so walking backwards puts the top-most first.
  for (int i = xcb_query_tree_children_length(tree.get()) - 1; i >= 0; --i) {
    auto attributes = Owned(xcb_get_window_attributes_reply(
        m_connection, xcb_get_window_attributes(m_connection, children[i]), nullptr));
    // A window destroyed since the tree was read has no attributes reply and is passed over.
    if (attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE &&
        Cardinal(m_connection, children[i], wmPid, XCB_ATOM_CARDINAL) == static_cast<uint32_t>(pid))
      shown.push_back(children[i]);
  }
  return shown;
}

// Gives XCB_WINDOW_NONE, which is 0, when the property is absent.
xcb_window_t XTestDesktop::TransientFor(xcb_window_t window) {
  return Cardinal(m_connection, window, XCB_ATOM_WM_TRANSIENT_FOR, XCB_ATOM_WINDOW);
}

// The length counts 4-byte units, so at most 1024 bytes of title are read. A property of another
// type gives an empty title.
std::string XTestDesktop::TitleOf(xcb_window_t window) {
  const xcb_atom_t utf8 = Atom(m_connection, "UTF8_STRING");
  auto reply = Owned(xcb_get_property_reply(
      m_connection, xcb_get_property(m_connection, 0, window, Atom(m_connection, "_NET_WM_NAME"), utf8, 0, 256),
      nullptr));
  if (!reply || reply->type != utf8) return std::string();
  return std::string(static_cast<const char*>(xcb_get_property_value(reply.get())),
                     static_cast<size_t>(xcb_get_property_value_length(reply.get())));
}

// Reads from the root window, so the result is what is visible there, whichever window drew it. A
// failed read gives 0, the same as black.
uint32_t XTestDesktop::PixelAt(int x, int y) {
  auto image = Owned(xcb_get_image_reply(
      m_connection,
      xcb_get_image(m_connection, XCB_IMAGE_FORMAT_Z_PIXMAP, m_root, static_cast<int16_t>(x),
                    static_cast<int16_t>(y), 1, 1, ~0u),
      nullptr));
  if (!image || xcb_get_image_data_length(image.get()) < 4) return 0;
  uint32_t pixel = 0;
  memcpy(&pixel, xcb_get_image_data(image.get()), sizeof pixel);
  // At depth 24 the fourth byte is padding without a defined value; masking it makes the result
  // comparable with a WindowSpec colour.
  return pixel & 0xFFFFFF;
}

bool XTestDesktop::SaveScreen(const std::string& path) {
  auto geometry = Owned(xcb_get_geometry_reply(m_connection, xcb_get_geometry(m_connection, m_root), nullptr));
  // The pixel layout assumed below holds for depth 24 only, so other depths are refused.
  if (!geometry || m_depth != 24) return false;
  auto image = Owned(xcb_get_image_reply(
      m_connection,
      xcb_get_image(m_connection, XCB_IMAGE_FORMAT_Z_PIXMAP, m_root, 0, 0, geometry->width,
                    geometry->height, ~0u),
      nullptr));
  if (!image) return false;
  // 24-bit depth comes as 32-bit pixels, blue in the lowest byte.
  const QImage screen(xcb_get_image_data(image.get()), geometry->width, geometry->height,
                      geometry->width * 4, QImage::Format_RGB32);
  // The image above merely wraps the reply's bytes, at 4 per pixel (a line of 800 pixels takes
  // 3200); copy gives the saved image its own memory.
  return screen.copy().save(QString::fromStdString(path), "PNG");
}
