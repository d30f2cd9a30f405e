#include "x11frame.h"

#include <QGuiApplication>
#include <QWindow>

#if QUILLO_HAVE_XCB
#include <QtGui/qguiapplication_platform.h>

#include <xcb/xcb.h>

#include <QElapsedTimer>
#include <QThread>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#endif

namespace quillo::ui {

#if QUILLO_HAVE_XCB
namespace {

// xcb hands each reply over to the caller, to be released with free().
template <typename Reply>
using ReplyPtr = std::unique_ptr<Reply, decltype(&std::free)>;

template <typename Reply>
ReplyPtr<Reply> owned(Reply *reply)
{
    return ReplyPtr<Reply>(reply, &std::free);
}

// The atom of `name`, or none when nobody has named it yet (no window
// manager that uses it is running).
xcb_atom_t existingAtom(xcb_connection_t *connection, const char *name)
{
    const auto reply = owned(xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 1, uint16_t(std::strlen(name)), name), nullptr));
    return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
}

xcb_atom_t frameExtentsAtom(xcb_connection_t *connection)
{
    static const xcb_atom_t atom = existingAtom(connection, "_NET_FRAME_EXTENTS");
    return atom;
}

xcb_connection_t *x11Connection(QWindow *window)
{
    // Other platforms may answer for X11 too, with no connection.
    auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t *connection = x11 ? x11->connection() : nullptr;
    return connection && window && window->handle() ? connection : nullptr;
}

xcb_window_t rootOf(xcb_connection_t *connection)
{
    return xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
}

// The four cardinals of the window's _NET_FRAME_EXTENTS as margins, in the
// server's pixels.
std::optional<QMargins> extentsOf(const xcb_get_property_reply_t *reply)
{
    if (!reply || reply->format != 32
        || xcb_get_property_value_length(const_cast<xcb_get_property_reply_t *>(reply)) != 4 * 4)
        return std::nullopt;
    // Left, right, top, bottom.
    const auto *extents = static_cast<const quint32 *>(
        xcb_get_property_value(const_cast<xcb_get_property_reply_t *>(reply)));
    return QMargins{int(extents[0]), int(extents[2]), int(extents[1]), int(extents[3])};
}

QMargins scaled(const QMargins &margins, qreal ratio)
{
    return QMargins(qRound(margins.left() / ratio), qRound(margins.top() / ratio),
                    qRound(margins.right() / ratio), qRound(margins.bottom() / ratio));
}

bool windowManagerAnswers(xcb_connection_t *connection, xcb_atom_t request)
{
    const xcb_atom_t supported = existingAtom(connection, "_NET_SUPPORTED");
    if (supported == XCB_ATOM_NONE)
        return false;
    const auto reply = owned(xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, rootOf(connection), supported, XCB_ATOM_ATOM, 0, 1024),
        nullptr));
    if (!reply || reply->format != 32)
        return false;
    const auto *atoms = static_cast<const xcb_atom_t *>(xcb_get_property_value(reply.get()));
    const int count = xcb_get_property_value_length(reply.get()) / 4;
    return std::find(atoms, atoms + count, request) != atoms + count;
}

} // namespace

std::optional<FrameOnScreen> x11Frame(QWindow *window)
{
    xcb_connection_t *connection = x11Connection(window);
    const xcb_atom_t atom = connection ? frameExtentsAtom(connection) : xcb_atom_t(XCB_ATOM_NONE);
    if (atom == XCB_ATOM_NONE)
        return std::nullopt;
    const auto id = static_cast<xcb_window_t>(window->winId());
    const xcb_window_t root = rootOf(connection);

    // Every question goes out before the first answer is awaited.
    const auto extentsCookie = xcb_get_property(connection, 0, id, atom, XCB_ATOM_CARDINAL, 0, 4);
    const auto geometryCookie = xcb_get_geometry(connection, id);
    const auto placeCookie = xcb_translate_coordinates(connection, id, root, 0, 0);
    const auto treeCookie = xcb_query_tree(connection, id);
    const auto extentsReply = owned(xcb_get_property_reply(connection, extentsCookie, nullptr));
    const auto geometry = owned(xcb_get_geometry_reply(connection, geometryCookie, nullptr));
    const auto place = owned(xcb_translate_coordinates_reply(connection, placeCookie, nullptr));
    const auto tree = owned(xcb_query_tree_reply(connection, treeCookie, nullptr));
    const std::optional<QMargins> margins = extentsOf(extentsReply.get());
    // The extents may be published before the window manager has put the
    // window into its frame: until then there is no frame to place.
    if (!margins || !geometry || !place || !tree || tree->parent == root)
        return std::nullopt;

    const QRect frame = QRect(place->dst_x, place->dst_y, geometry->width, geometry->height) + *margins;
    const qreal ratio = window->devicePixelRatio();
    const auto in = [ratio](int pixels) { return qRound(pixels / ratio); };
    return FrameOnScreen{QRect(in(frame.x()), in(frame.y()), in(frame.width()), in(frame.height())),
                         scaled(*margins, ratio)};
}

std::optional<QMargins> x11AskFrameExtents(QWindow *window, int waitMs)
{
    xcb_connection_t *connection = x11Connection(window);
    if (!connection)
        return std::nullopt;
    const xcb_atom_t request = existingAtom(connection, "_NET_REQUEST_FRAME_EXTENTS");
    const xcb_atom_t atom = frameExtentsAtom(connection);
    if (request == XCB_ATOM_NONE || atom == XCB_ATOM_NONE || !windowManagerAnswers(connection, request))
        return std::nullopt;
    const auto id = static_cast<xcb_window_t>(window->winId());

    xcb_client_message_event_t message = {};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = id;
    message.type = request;
    xcb_send_event(connection, 0, rootOf(connection),
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char *>(&message));
    xcb_flush(connection);
    // The answer is a property on the window; asking for it again is simpler
    // than taking its notification out of Qt's event queue.
    QElapsedTimer waited;
    waited.start();
    do {
        const auto reply = owned(xcb_get_property_reply(
            connection, xcb_get_property(connection, 0, id, atom, XCB_ATOM_CARDINAL, 0, 4), nullptr));
        if (const std::optional<QMargins> margins = extentsOf(reply.get()))
            return scaled(*margins, window->devicePixelRatio());
        QThread::msleep(2);
    } while (!waited.hasExpired(waitMs));
    return std::nullopt;
}
#else
std::optional<FrameOnScreen> x11Frame(QWindow *)
{
    return std::nullopt;
}

std::optional<QMargins> x11AskFrameExtents(QWindow *, int)
{
    return std::nullopt;
}
#endif

} // namespace quillo::ui
