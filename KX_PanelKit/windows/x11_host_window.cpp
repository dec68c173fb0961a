/*
 * Finds a process's window on an X server and measures where it lies, with XCB requests that each
 * wait for their reply. FindHostWindow tries the window the root names as active, then walks the
 * root's children from the top down with HostCheck, which compares process id and machine name.
 * ShownWindowFrame turns a window into an area in root coordinates. A failed request ends in an
 * empty, zero or false result instead of an error, so a window that disappears between two
 * requests is passed over.
 */
#include "x11_host_window.h"

#include <unistd.h>
#include <xcb/xproto.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

template <class Reply>
using ReplyPtr = std::unique_ptr<Reply, decltype(&free)>;

template <class Reply>
ReplyPtr<Reply> Owned(Reply* reply) {
  // XCB hands out replies from malloc that the caller must free; for a null reply the deleter is
  // not run.
  return ReplyPtr<Reply>(reply, &free);
}

xcb_atom_t Atom(xcb_connection_t* connection, const char* name) {
  // The 1 asks for an existing atom only: a name no client has interned gives XCB_ATOM_NONE
  // instead of a new atom.
  auto reply = Owned(xcb_intern_atom_reply(
      connection, xcb_intern_atom(connection, 1, static_cast<uint16_t>(strlen(name)), name),
      nullptr));
  return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

// The property's bytes; empty when absent, of another type, or the window
// is gone.
std::string Property(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t property,
                     xcb_atom_t type) {
  if (property == XCB_ATOM_NONE) return std::string();
  // The length counts 32-bit units, so at most 4096 bytes are read and a longer value is cut
  // there.
  auto reply = Owned(xcb_get_property_reply(
      connection, xcb_get_property(connection, 0, window, property, type, 0, 1024), nullptr));
  if (!reply || reply->type != type) return std::string();
  const int length = xcb_get_property_value_length(reply.get());
  if (length <= 0) return std::string();
  return std::string(static_cast<const char*>(xcb_get_property_value(reply.get())),
                     static_cast<size_t>(length));
}

uint32_t FirstCardinal(const std::string& bytes) {
  uint32_t value = 0;
  // Fewer than four bytes leave 0, which is also XCB_WINDOW_NONE, so a missing window property
  // reads as no window.
  if (bytes.size() >= sizeof value) memcpy(&value, bytes.data(), sizeof value);
  return value;
}

bool IsViewable(xcb_connection_t* connection, xcb_window_t window) {
  auto reply = Owned(xcb_get_window_attributes_reply(
      connection, xcb_get_window_attributes(connection, window), nullptr));
  // Viewable means that the window and all its ancestors are mapped.
  return reply && reply->map_state == XCB_MAP_STATE_VIEWABLE;
}

// Children bottom to top, as the server stacks them.
std::vector<xcb_window_t> Children(xcb_connection_t* connection, xcb_window_t window) {
  auto reply = Owned(xcb_query_tree_reply(connection, xcb_query_tree(connection, window), nullptr));
  if (!reply) return {};
  const xcb_window_t* children = xcb_query_tree_children(reply.get());
  return std::vector<xcb_window_t>(children, children + xcb_query_tree_children_length(reply.get()));
}

// Holds the machine name by reference, so that string must outlive the check.
struct HostCheck {
  xcb_connection_t* connection;
  xcb_atom_t wmPid;
  int64_t hostPid;
  const std::string& machine;

  bool IsHosts(xcb_window_t window) const {
    const std::string pid = Property(connection, window, wmPid, XCB_ATOM_CARDINAL);
    if (pid.size() < sizeof(uint32_t) || static_cast<int64_t>(FirstCardinal(pid)) != hostPid)
      return false;
    std::string client = Property(connection, window, XCB_ATOM_WM_CLIENT_MACHINE, XCB_ATOM_STRING);
    // Written with or without its terminating null.
    while (!client.empty() && client.back() == '\0') client.pop_back();
    // An unknown own name matches nothing; without this test two empty names would count as the
    // same machine.
    return !machine.empty() && client == machine;
  }

  // A top-level window, or the client inside a window manager's frame (at
  // most two levels down).
  xcb_window_t Within(xcb_window_t window, int depth) const {
    // Nothing below a window that is not viewable can be viewable, so the whole branch is dropped.
    if (!IsViewable(connection, window)) return XCB_WINDOW_NONE;
    if (IsHosts(window)) return window;
    if (depth == 0) return XCB_WINDOW_NONE;
    const std::vector<xcb_window_t> children = Children(connection, window);
    // Walked in reverse, so the top-most child is searched first, with its own children, before
    // the siblings under it.
    for (auto child = children.rbegin(); child != children.rend(); ++child)
      if (xcb_window_t found = Within(*child, depth - 1)) return found;
    return XCB_WINDOW_NONE;
  }
};

}  // namespace

xcb_window_t FindHostWindow(xcb_connection_t* connection, xcb_window_t root, int64_t hostPid,
                            const std::string& machine) {
  // _NET_WM_PID holds 32 bits, so a larger id could never match.
  if (connection == nullptr || hostPid <= 0 || hostPid > UINT32_MAX) return XCB_WINDOW_NONE;
  const HostCheck check{connection, Atom(connection, "_NET_WM_PID"), hostPid, machine};
  if (check.wmPid == XCB_ATOM_NONE) return XCB_WINDOW_NONE;
  const xcb_window_t active = FirstCardinal(
      Property(connection, root, Atom(connection, "_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW));
  if (active != XCB_WINDOW_NONE && IsViewable(connection, active) && check.IsHosts(active))
    return active;
  const std::vector<xcb_window_t> topLevel = Children(connection, root);
  for (auto window = topLevel.rbegin(); window != topLevel.rend(); ++window)
    if (xcb_window_t found = check.Within(*window, 2)) return found;
  return XCB_WINDOW_NONE;
}

bool ShownWindowFrame(xcb_connection_t* connection, xcb_window_t window, X11Frame* frame) {
  if (connection == nullptr || window == XCB_WINDOW_NONE || !IsViewable(connection, window))
    return false;
  auto geometry =
      Owned(xcb_get_geometry_reply(connection, xcb_get_geometry(connection, window), nullptr));
  if (!geometry) return false;
  // The geometry's own x and y are relative to the parent, which may be a window manager's frame;
  // translating the corner (0, 0) gives the place on the root.
  auto origin = Owned(xcb_translate_coordinates_reply(
      connection, xcb_translate_coordinates(connection, window, geometry->root, 0, 0), nullptr));
  if (!origin) return false;
  frame->x = origin->dst_x;
  frame->y = origin->dst_y;
  frame->width = geometry->width;
  frame->height = geometry->height;
  return frame->width > 0 && frame->height > 0;
}

std::string ThisMachine() {
  // The extra zeroed byte is never offered to gethostname, so the name ends in a null even when it
  // fills the rest.
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof name - 1) != 0) return std::string();
  return name;
}
