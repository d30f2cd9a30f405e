#include "x11frame.h"

#include <QGuiApplication>
#include <QWindow>

#if QUILLO_HAVE_XCB
#include <QtGui/qguiapplication_platform.h>

#include <xcb/xcb.h>

#include <cstdlib>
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

xcb_atom_t frameExtentsAtom(xcb_connection_t *connection)
{
    static const xcb_atom_t atom = [connection] {
        const char name[] = "_NET_FRAME_EXTENTS";
        const auto reply = owned(xcb_intern_atom_reply(
            connection, xcb_intern_atom(connection, 1, sizeof name - 1, name), nullptr));
        return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    }();
    return atom;
}

} // namespace

std::optional<FrameOnScreen> x11Frame(QWindow *window)
{
    // Other platforms may answer for X11 too, with no connection.
    auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t *connection = x11 ? x11->connection() : nullptr;
    if (!connection || !window || !window->handle())
        return std::nullopt;
    const auto id = static_cast<xcb_window_t>(window->winId());
    const xcb_atom_t atom = frameExtentsAtom(connection);
    if (atom == XCB_ATOM_NONE)
        return std::nullopt;

    // Every question goes out before the first answer is awaited.
    const auto extentsCookie = xcb_get_property(connection, 0, id, atom, XCB_ATOM_CARDINAL, 0, 4);
    const auto geometryCookie = xcb_get_geometry(connection, id);
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    const auto placeCookie = xcb_translate_coordinates(connection, id, root, 0, 0);
    const auto treeCookie = xcb_query_tree(connection, id);
    const auto extentsReply = owned(xcb_get_property_reply(connection, extentsCookie, nullptr));
    const auto geometry = owned(xcb_get_geometry_reply(connection, geometryCookie, nullptr));
    const auto place = owned(xcb_translate_coordinates_reply(connection, placeCookie, nullptr));
    const auto tree = owned(xcb_query_tree_reply(connection, treeCookie, nullptr));
    // The extents may be published before the window manager has put the
    // window into its frame: until then there is no frame to place.
    if (!extentsReply || !geometry || !place || !tree || tree->parent == root
        || extentsReply->format != 32 || xcb_get_property_value_length(extentsReply.get()) != 4 * 4)
        return std::nullopt;

    // Left, right, top, bottom, in the server's pixels.
    const auto *extents = static_cast<const quint32 *>(xcb_get_property_value(extentsReply.get()));
    const QRect client(place->dst_x, place->dst_y, geometry->width, geometry->height);
    const QMargins margins{int(extents[0]), int(extents[2]), int(extents[1]), int(extents[3])};
    const qreal ratio = window->devicePixelRatio();
    const auto scaled = [ratio](int pixels) { return qRound(pixels / ratio); };
    const QRect frame = client + margins;
    return FrameOnScreen{
        QRect(scaled(frame.x()), scaled(frame.y()), scaled(frame.width()), scaled(frame.height())),
        QMargins(scaled(margins.left()), scaled(margins.top()), scaled(margins.right()), scaled(margins.bottom())),
    };
}
#else
std::optional<FrameOnScreen> x11Frame(QWindow *)
{
    return std::nullopt;
}
#endif

} // namespace quillo::ui
