#include "platform/gtk/GtkPanel.hpp"

#include <X11/extensions/shape.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

#include "platform/CairoImage.hpp"
#include "platform/gtk/ContentShape.hpp"
#include "platform/gtk/GtkMenus.hpp"
#include "platform/gtk/GtkWindowServer.hpp"

namespace plovtern::gtk {

namespace {

int pixelsOf(double points) { return std::max(1, static_cast<int>(std::lround(points))); }

}  // namespace

GtkPanel::GtkPanel(std::shared_ptr<GtkWindowServer> server, const PanelConfiguration& configuration)
    : server_(std::move(server)),
      frame_(configuration.contentRect),
      level_(configuration.level),
      collectionBehavior_(configuration.collectionBehavior),
      canBecomeKey_(configuration.canBecomeKey) {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    g_object_ref_sink(window_);
    GtkWindow* window = GTK_WINDOW(window_);
    gtk_window_set_title(window, configuration.title.c_str());
    gtk_window_set_decorated(window, FALSE);
    gtk_window_set_resizable(window, TRUE);
    gtk_window_set_type_hint(window, GDK_WINDOW_TYPE_HINT_UTILITY);
    gtk_window_set_skip_taskbar_hint(window, TRUE);
    gtk_window_set_skip_pager_hint(window, TRUE);
    gtk_window_set_accept_focus(window, FALSE);
    gtk_window_set_focus_on_map(window, FALSE);
    // No close action for the window manager to offer (its hints say so); a request that comes all the same
    // is the delegate's, and the window stays.
    gtk_window_set_deletable(window, FALSE);
    gtk_widget_set_app_paintable(window_, TRUE);
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window_)))
        gtk_widget_set_visual(window_, rgba);
    gtk_widget_add_events(window_, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_POINTER_MOTION_MASK |
                                       GDK_ENTER_NOTIFY_MASK | GDK_LEAVE_NOTIFY_MASK | GDK_STRUCTURE_MASK);
    g_signal_connect(window_, "draw", G_CALLBACK(onDraw), this);
    g_signal_connect(window_, "configure-event", G_CALLBACK(onConfigure), this);
    g_signal_connect(window_, "button-press-event", G_CALLBACK(onButtonPress), this);
    g_signal_connect(window_, "button-release-event", G_CALLBACK(onButtonRelease), this);
    g_signal_connect(window_, "motion-notify-event", G_CALLBACK(onMotion), this);
    g_signal_connect(window_, "enter-notify-event", G_CALLBACK(onCrossing), this);
    g_signal_connect(window_, "leave-notify-event", G_CALLBACK(onCrossing), this);
    g_signal_connect(window_, "realize", G_CALLBACK(onRealize), this);
    g_signal_connect(window_, "map-event", G_CALLBACK(onMapped), this);
    g_signal_connect(window_, "delete-event", G_CALLBACK(onDelete), this);
    g_signal_connect(window_, "destroy-event", G_CALLBACK(onDestroyedOutside), this);
    g_signal_connect(window_, "unmap-event", G_CALLBACK(onUnmap), this);
    setLevel(level_);
    setCollectionBehavior(collectionBehavior_);
    applyFrameToWindow();
    // Realized now so that the window number is known while the panel is still ordered out.
    gtk_widget_realize(window_);
    windowNumber_ = GDK_WINDOW_XID(gtk_widget_get_window(window_));
    wmStateAtom_ = XInternAtom(server_->connection()->xdisplay(), "WM_STATE", False);
    gdk_window_add_filter(gtk_widget_get_window(window_), onXEvent, this);
    followFullScreenLayer();
    // Held: a window another client destroys drops its clock, handlers and all, long before the panel goes.
    frameClock_ = gdk_window_get_frame_clock(gtk_widget_get_window(window_));
    if (frameClock_) {
        g_object_ref(frameClock_);
        afterPaintHandler_ = g_signal_connect(frameClock_, "after-paint", G_CALLBACK(onAfterPaint), this);
    }
    updateInputShape();
    updateBoundingShape();
    server_->panelCreated(this);
}

GtkPanel::~GtkPanel() {
    server_->panelDestroyed(this);
    if (pendingRelease_) g_source_remove(pendingRelease_);
    if (GdkWindow* window = gtk_widget_get_window(window_)) gdk_window_remove_filter(window, onXEvent, this);
    if (frameClock_) {
        if (g_signal_handler_is_connected(frameClock_, afterPaintHandler_))
            g_signal_handler_disconnect(frameClock_, afterPaintHandler_);
        g_object_unref(frameClock_);
    }
    g_signal_handlers_disconnect_by_data(window_, this);
    gtk_widget_destroy(window_);
    g_object_unref(window_);
    if (inputShape_) cairo_region_destroy(inputShape_);
    if (boundingShape_) cairo_region_destroy(boundingShape_);
    if (wantedBoundingShape_) cairo_region_destroy(wantedBoundingShape_);
    if (drawnSurface_) cairo_surface_destroy(drawnSurface_->surface);
    if (lastPress_) gdk_event_free(lastPress_);
}

// ---- frame, level, order ----

void GtkPanel::applyFrameToWindow() {
    const Rect root = server_->connection()->rootRectFromScreen(frame_);
    const int x = static_cast<int>(std::lround(root.minX())), y = static_cast<int>(std::lround(root.minY()));
    const int width = pixelsOf(root.size.width), height = pixelsOf(root.size.height);
    // One request for place and size: GTK asks for them one after the other, and a window manager that sees a
    // window grow from a corner it keeps still (openbox) keeps the grown window on the screen, which the pet's
    // transparent margin under its feet may hang over. GTK then asks for what is granted already.
    if (GdkWindow* window = gtk_widget_get_window(window_)) gdk_window_move_resize(window, x, y, width, height);
    gtk_window_move(GTK_WINDOW(window_), x, y);
    gtk_window_resize(GTK_WINDOW(window_), width, height);
    gtk_widget_set_size_request(window_, width, height);
    requestedFrames_.push_back(frame_);
    if (requestedFrames_.size() > 16) requestedFrames_.erase(requestedFrames_.begin());
}

void GtkPanel::setFrame(const Rect& frame) {
    if (frame == frame_) return;
    const Rect old = frame_;
    frame_ = frame;
    applyFrameToWindow();
    if (old.size != frame.size) {
        updateInputShape();
        updateBoundingShape();
    }
    notifyFrameChange(old);
}

void GtkPanel::notifyFrameChange(const Rect& old) {
    const bool moved = old.origin != frame_.origin;
    const bool resized = old.size != frame_.size;
    const auto screenBefore = server_->screenOf(old);
    const double scaleAfter = backingScaleFactor();
    const double scaleBefore = screenBefore ? screenBefore->backingScaleFactor : scaleAfter;
    if (resized || scaleBefore != scaleAfter)
        if (const auto view = view_.lock()) view->contentLayoutChanged();
    const auto delegate = delegate_.lock();
    if (!delegate) return;
    if (moved) delegate->panelDidMove();
    if (resized) delegate->panelDidResize();
}

gboolean GtkPanel::onConfigure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
    auto* self = static_cast<GtkPanel*>(data);
    const Rect reported = self->server_->connection()->screenRectFromRoot(
        {double(event->x), double(event->y), double(event->width), double(event->height)});
    // Our own requests come back here too; only a move we did not ask for (a window drag, the window
    // manager placing or constraining the window, another client) changes the frame. A size we did not ask
    // for is a step of a request still on its way.
    const auto asked = std::find(self->requestedFrames_.begin(), self->requestedFrames_.end(), reported);
    if (asked != self->requestedFrames_.end()) {
        self->requestedFrames_.erase(self->requestedFrames_.begin(), asked + 1);
        return FALSE;
    }
    if (reported.size != self->frame_.size) return FALSE;
    // Where a window manager puts a window it maps is no move of the pet's: the window is asked back (once; and
    // again once mapped, if it is elsewhere then).
    if (self->placingOnMap_) {
        if (!std::exchange(self->placementReasserted_, true)) self->applyFrameToWindow();
        return FALSE;
    }
    // Inside a window manager's frame only its own (synthetic) notice says where the window is: the X server's
    // tells where the frame was when GDK read it, which while the window is being framed is its first place.
    if (!event->send_event && self->isInWindowManagerFrame()) return FALSE;
    const Rect old = self->frame_;
    self->frame_ = reported;
    if (old != reported) self->notifyFrameChange(old);
    return FALSE;
}

void GtkPanel::setAlpha(double alpha) {
    alpha_ = std::clamp(alpha, 0.0, 1.0);
    // GTK keeps widget opacity to itself for RGBA windows; the compositor blends the whole window.
    gdk_window_set_opacity(gtk_widget_get_window(window_), alpha_);
}

void GtkPanel::setLevel(WindowLevel level) {
    level_ = level;
    gtk_window_set_keep_above(GTK_WINDOW(window_), level >= WindowLevel::floating);
    followFullScreenLayer();
}

void GtkPanel::setCollectionBehavior(CollectionBehavior behavior) {
    collectionBehavior_ = behavior;
    if (behavior & collectionBehavior::canJoinAllSpaces)
        gtk_window_stick(GTK_WINDOW(window_));
    else
        gtk_window_unstick(GTK_WINDOW(window_));
    followFullScreenLayer();
}

void GtkPanel::orderFront() {
    // A destroyed window cannot be shown: the panel says so rather than claim a window nobody sees.
    if (windowGone_) return;
    visible_ = true;
    // Withdrawn until the window manager has let it go: shown then.
    if (overrideRedirect_ != wantsOverrideRedirect_) return;
    showWindow();
    gdk_window_raise(gtk_widget_get_window(window_));
}

void GtkPanel::showWindow() {
    if (!gtk_widget_get_mapped(window_)) {
        placingOnMap_ = true;
        placementReasserted_ = false;
    }
    gtk_widget_show(window_);
}

gboolean GtkPanel::onMapped(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<GtkPanel*>(data);
    if (!std::exchange(self->placingOnMap_, false)) return FALSE;
    // A window manager places a window it maps by its own rules (openbox keeps it on the screen); a pet's window
    // stands where the pet put it, its transparent margin hanging past the edge as a landing leaves it. A move
    // of a mapped window is granted.
    GdkWindow* window = gtk_widget_get_window(self->window_);
    gint x = 0, y = 0;
    gdk_window_get_root_origin(window, &x, &y);
    const Rect root = self->server_->connection()->rootRectFromScreen(self->frame_);
    if (x != static_cast<int>(std::lround(root.minX())) || y != static_cast<int>(std::lround(root.minY())))
        self->applyFrameToWindow();
    return FALSE;
}

void GtkPanel::orderOut() {
    gtk_widget_hide(window_);
    visible_ = false;
    grabbed_ = false;
    ownDrag_.reset();
    viewable_ = contentDrawn_ = false;
}

void GtkPanel::followFullScreenLayer() {
    // Called from the constructor before the window is realized: the first show takes what is set then.
    GdkWindow* window = gtk_widget_get_window(window_);
    if (!window) return;
    const bool over = level_ >= WindowLevel::floating &&
                      (collectionBehavior_ & collectionBehavior::fullScreenAuxiliary) &&
                      server_->isFocusedWindowFullScreen();
    if (over == wantsOverrideRedirect_) {
        // The window manager restacked: nothing of its own comes above the panel.
        if (over && overrideRedirect_ && visible_) gdk_window_raise(window);
        return;
    }
    wantsOverrideRedirect_ = over;
    ownDrag_.reset();
    // The attribute counts when the window is mapped: it is withdrawn first, and shown again as the other kind.
    if (gtk_widget_get_mapped(window_)) gtk_widget_hide(window_);
    applyOverrideRedirectWhenReleased();
}

void GtkPanel::applyOverrideRedirectWhenReleased() {
    GdkWindow* window = gtk_widget_get_window(window_);
    if (overrideRedirect_ != wantsOverrideRedirect_) {
        // A window manager still managing the window would go on treating it as its own.
        if (wantsOverrideRedirect_ && isHeldByWindowManager()) return;
        gdk_window_set_override_redirect(window, wantsOverrideRedirect_);
        overrideRedirect_ = wantsOverrideRedirect_;
    }
    if (!visible_ || gtk_widget_get_mapped(window_)) return;
    showWindow();
    applyFrameToWindow();
    if (overrideRedirect_) {
        gdk_window_raise(window);
    } else {
        // Managed again: kept above and on every desktop as before.
        gtk_window_set_keep_above(GTK_WINDOW(window_), level_ >= WindowLevel::floating);
        if (collectionBehavior_ & collectionBehavior::canJoinAllSpaces) gtk_window_stick(GTK_WINDOW(window_));
    }
}

// Both ask about a window that another client may have destroyed meanwhile.
bool GtkPanel::isInWindowManagerFrame() const {
    GdkDisplay* display = server_->connection()->display();
    ::Window root = None, parent = None;
    ::Window* children = nullptr;
    unsigned int count = 0;
    gdk_x11_display_error_trap_push(display);
    const bool queried =
        XQueryTree(server_->connection()->xdisplay(), windowNumber_, &root, &parent, &children, &count);
    gdk_x11_display_error_trap_pop_ignored(display);
    if (children) XFree(children);
    return queried && parent != root;
}

bool GtkPanel::isHeldByWindowManager() const {
    GdkDisplay* display = server_->connection()->display();
    Atom type = None;
    int format = 0;
    unsigned long count = 0, remaining = 0;
    unsigned char* data = nullptr;
    gdk_x11_display_error_trap_push(display);
    const bool read = XGetWindowProperty(server_->connection()->xdisplay(), windowNumber_, wmStateAtom_, 0, 2, False,
                                         wmStateAtom_, &type, &format, &count, &remaining, &data) == Success;
    gdk_x11_display_error_trap_pop_ignored(display);
    // ICCCM: its first word is the state, 0 withdrawn.
    const bool held = read && data && format == 32 && count >= 1 && reinterpret_cast<const long*>(data)[0] != 0;
    if (data) XFree(data);
    return held;
}

gboolean GtkPanel::deliverRelease(gpointer data) {
    auto* self = static_cast<GtkPanel*>(data);
    self->pendingRelease_ = 0;
    self->applyOverrideRedirectWhenReleased();
    return G_SOURCE_REMOVE;
}

bool GtkPanel::isDrawnOnScreen() const {
    if (!visible_) return false;
    GdkWindow* window = gtk_widget_get_window(window_);
    if (!window) return false;
    if (!viewable_) {
        // GTK's flags say what was asked for; only the server knows whether it shows the window (a window manager
        // maps it in its own time).
        XWindowAttributes attributes{};
        if (!XGetWindowAttributes(GDK_WINDOW_XDISPLAY(window), GDK_WINDOW_XID(window), &attributes) ||
            attributes.map_state != IsViewable)
            return false;
        viewable_ = true;
        // A draw before this may have gone to a window nobody saw.
        gtk_widget_queue_draw(window_);
        return false;
    }
    if (!contentDrawn_) return false;
    if (!drawTaken_) {
        // The picture went out when the draw ended: once the server has answered, it has drawn it.
        gdk_display_sync(gdk_window_get_display(window));
        drawTaken_ = true;
    }
    return true;
}

gboolean GtkPanel::onUnmap(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<GtkPanel*>(data);
    self->viewable_ = self->contentDrawn_ = false;
    return FALSE;
}

void GtkPanel::makeKey() {
    if (!canBecomeKey_) return;
    gtk_window_set_accept_focus(GTK_WINDOW(window_), TRUE);
    // Key, not ordered front: a hidden panel stays hidden.
    if (visible_) gdk_window_focus(gtk_widget_get_window(window_), GDK_CURRENT_TIME);
    server_->panelBecameKey(this);
}

void GtkPanel::setKey(bool key) { isKey_ = key; }

std::optional<Screen> GtkPanel::screen() const { return server_->screenOf(frame_); }

double GtkPanel::backingScaleFactor() const {
    if (const auto s = screen()) return s->backingScaleFactor;
    if (const auto primary = server_->primaryScreen()) return primary->backingScaleFactor;
    return 1;
}

void GtkPanel::setContentView(std::weak_ptr<PanelContentView> view) { view_ = std::move(view); }
void GtkPanel::setDelegate(std::weak_ptr<PanelDelegate> delegate) { delegate_ = std::move(delegate); }

// ---- content and drawing ----

void GtkPanel::setContent(const PanelContent& content) {
    if (content == content_) return;
    content_ = content;
    contentDrawn_ = false;
    // A panel that ignores the pointer keeps its empty shape: an overlay's picture changes every frame.
    if (!ignoresMouseEvents_) updateInputShape();
    updateBoundingShape();
    gtk_widget_queue_draw(window_);
}

cairo_surface_t* GtkPanel::drawnSurface(int width, int height, int deviceScale) {
    if (drawnSurface_ && drawnSurface_->image == content_.image && drawnSurface_->width == width &&
        drawnSurface_->height == height) {
        return drawnSurface_->surface;
    }
    // A frame in cairo's order is drawn from its own pixels; anything else is converted once.
    cairo_surface_t* scaled = cairoSurfaceSharingBitmap(content_.image);
    if (!scaled) return nullptr;
    if (std::uint32_t(width) != content_.image->width || std::uint32_t(height) != content_.image->height) {
        // Not at its size: resampled once into a surface of its own.
        cairo_surface_t* source = scaled;
        scaled = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
        cairo_t* cr = cairo_create(scaled);
        cairo_scale(cr, double(width) / content_.image->width, double(height) / content_.image->height);
        cairo_set_source_surface(cr, source, 0, 0);
        cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
        cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
        cairo_paint(cr);
        cairo_destroy(cr);
        cairo_surface_destroy(source);
    }
    if (cairo_surface_status(scaled) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(scaled);
        return nullptr;
    }
    // Drawn in points, it covers width / scale x height / scale of them, one device pixel each.
    cairo_surface_set_device_scale(scaled, deviceScale, deviceScale);
    if (drawnSurface_) cairo_surface_destroy(drawnSurface_->surface);
    drawnSurface_ = DrawnSurface{content_.image, width, height, scaled};
    return scaled;
}

gboolean GtkPanel::onDraw(GtkWidget*, cairo_t* cr, gpointer data) {
    static_cast<GtkPanel*>(data)->draw(cr);
    return TRUE;
}

void GtkPanel::draw(cairo_t* cr) {
    cairo_save(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_rgba(cr, 0, 0, 0, 0);
    cairo_paint(cr);
    cairo_restore(cr);
    const Rect& f = content_.frame;
    const int deviceScale = std::max(1, gtk_widget_get_scale_factor(window_));
    cairo_surface_t* surface = content_.image && !f.isEmpty()
                                   ? drawnSurface(pixelsOf(f.size.width * deviceScale),
                                                  pixelsOf(f.size.height * deviceScale), deviceScale)
                                   : nullptr;
    if (!surface) {
        applyBoundingShape();
        return;
    }
    const double surfaceWidth = double(cairo_image_surface_get_width(surface)) / deviceScale;
    const double surfaceHeight = double(cairo_image_surface_get_height(surface)) / deviceScale;
    cairo_save(cr);
    // Our drawing is y-up from the panel's lower-left corner.
    cairo_translate(cr, 0, frame_.size.height);
    cairo_scale(cr, 1, -1);
    const AffineTransform& t = content_.transform;
    cairo_translate(cr, f.midX(), f.midY());
    cairo_matrix_t matrix;
    cairo_matrix_init(&matrix, t.a, t.b, t.c, t.d, t.tx, t.ty);
    cairo_transform(cr, &matrix);
    cairo_translate(cr, -f.midX(), -f.midY());
    // The image's first row is its top.
    cairo_translate(cr, f.minX(), f.maxY());
    cairo_scale(cr, f.size.width / surfaceWidth, -f.size.height / surfaceHeight);
    cairo_set_source_surface(cr, surface, 0, 0);
    // Already at its size: only a rotation or a scale of the director's resamples it again.
    const bool pixelForPixel = t.b == 0 && t.c == 0 && std::abs(t.a) == 1 && std::abs(t.d) == 1;
    cairo_pattern_set_filter(cairo_get_source(cr), pixelForPixel ? CAIRO_FILTER_FAST : CAIRO_FILTER_GOOD);
    cairo_paint(cr);
    cairo_restore(cr);
    // The picture just drawn reaches the window when this handler returns: its shape goes right before it.
    GdkRectangle clip{};
    const bool whole = gdk_cairo_get_clip_rectangle(cr, &clip) && clip.x <= 0 && clip.y <= 0 &&
                       clip.x + clip.width >= gtk_widget_get_allocated_width(window_) &&
                       clip.y + clip.height >= gtk_widget_get_allocated_height(window_);
    applyBoundingShape(whole);
    contentDrawn_ = viewable_;
    drawTaken_ = false;
}

// ---- input shape ----

const cairo_region_t* GtkPanel::contentShape(std::uint8_t alphaThreshold) {
    const ContentShapeCache::Geometry geometry{content_.frame, content_.transform, alphaThreshold,
                                               pixelsOf(frame_.size.width), pixelsOf(frame_.size.height)};
    ContentShapeCache& shapes = server_->contentShapes();
    const std::size_t builtBefore = shapes.buildCount();
    const cairo_region_t* shape = shapes.shape(content_, frame_.size, geometry);
    inputShapeRebuilds_ += shapes.buildCount() - builtBefore;
    return shape;
}

void GtkPanel::updateInputShape() {
    cairo_region_t* shape = nullptr;
    if (ignoresMouseEvents_) {
        shape = cairo_region_create();
    } else if (content_.image) {
        shape = cairo_region_copy(contentShape(content_.inputAlphaThreshold));
    } else {
        // Nothing shapes a panel without an image: all of it takes the pointer, as its view decides.
        const cairo_rectangle_int_t all{0, 0, pixelsOf(frame_.size.width), pixelsOf(frame_.size.height)};
        shape = cairo_region_create_rectangle(&all);
    }
    if (inputRegion_ && !ignoresMouseEvents_) {
        cairo_region_t* allowed = cairo_region_create();
        for (const Rect& r : *inputRegion_) {
            // Panel-local y-up -> window top-left, rounded outward.
            const int left = static_cast<int>(std::floor(r.minX()));
            const int top = static_cast<int>(std::floor(frame_.size.height - r.maxY()));
            const cairo_rectangle_int_t rect{left, top, static_cast<int>(std::ceil(r.maxX())) - left,
                                             static_cast<int>(std::ceil(frame_.size.height - r.minY())) - top};
            if (rect.width > 0 && rect.height > 0) cairo_region_union_rectangle(allowed, &rect);
        }
        cairo_region_intersect(shape, allowed);
        cairo_region_destroy(allowed);
    }
    // Frames of one pose often share their shape: an unchanged one is not sent again.
    if (inputShape_ && cairo_region_equal(inputShape_, shape)) {
        cairo_region_destroy(shape);
        return;
    }
    gtk_widget_input_shape_combine_region(window_, shape);
    if (inputShape_) cairo_region_destroy(inputShape_);
    inputShape_ = shape;
}

void GtkPanel::updateBoundingShape() {
    cairo_region_t* wanted = nullptr;
    // Only the pixels that look like the figure unblended are shown.
    if (!server_->isCompositing() && content_.image)
        wanted = cairo_region_reference(const_cast<cairo_region_t*>(contentShape(boundingShapeAlphaThreshold)));
    if (wantedBoundingShape_) cairo_region_destroy(wantedBoundingShape_);
    wantedBoundingShape_ = wanted;
    // On screen, a new shape waits for the picture it belongs to and goes out with it (draw); otherwise nobody
    // sees it change. A whole window (a compositing manager blends it) needs no picture to wait for.
    if (wanted && gtk_widget_get_mapped(window_)) {
        gtk_widget_queue_draw(window_);
    } else {
        applyBoundingShape();
    }
}

void GtkPanel::applyBoundingShape(bool withWholePicture) {
    if (wantedBoundingShape_ == boundingShape_) return;
    // Frames of one pose often share the shape, and an unchanged shape costs the X server nothing.
    const bool same = wantedBoundingShape_ && boundingShape_ && cairo_region_equal(wantedBoundingShape_, boundingShape_);
    if (boundingShape_) cairo_region_destroy(boundingShape_);
    boundingShape_ = wantedBoundingShape_ ? cairo_region_reference(wantedBoundingShape_) : nullptr;
    if (same) return;
    // Straight to the X server, not through GDK: GDK would recompute the window's clip in the middle of its paint
    // and queue a second one. Our drawing covers the whole window whatever its shape.
    GdkWindow* window = gtk_widget_get_window(window_);
    if (!window) return;
    Display* display = GDK_WINDOW_XDISPLAY(window);
    const ::Window xid = GDK_WINDOW_XID(window);
    if (!boundingShape_) {
        XShapeCombineMask(display, xid, ShapeBounding, 0, 0, None, ShapeSet);
        return;
    }
    const int scale = std::max(1, gdk_window_get_scale_factor(window));
    const int count = cairo_region_num_rectangles(boundingShape_);
    std::vector<XRectangle> rectangles(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        cairo_rectangle_int_t r;
        cairo_region_get_rectangle(boundingShape_, i, &r);
        rectangles[static_cast<std::size_t>(i)] = {static_cast<short>(r.x * scale), static_cast<short>(r.y * scale),
                                                   static_cast<unsigned short>(r.width * scale),
                                                   static_cast<unsigned short>(r.height * scale)};
    }
    // What the new outline uncovers is exposed, and the picture that follows this request paints it whole: the
    // exposures the server sends until that picture is drawn (they carry the number of a request between the two)
    // need no second drawing.
    shapeRequest_ = withWholePicture ? NextRequest(display) : 0;
    pictureRequest_ = 0;
    // A region's rectangles come in bands, top to bottom and left to right within one.
    XShapeCombineRectangles(display, xid, ShapeBounding, 0, 0, rectangles.data(), count, ShapeSet, YXBanded);
}

GdkFilterReturn GtkPanel::onXEvent(GdkXEvent* xevent, GdkEvent*, gpointer data) {
    auto* self = static_cast<GtkPanel*>(data);
    const auto* event = static_cast<const XEvent*>(xevent);
    if (event->type == PropertyNotify && event->xproperty.atom == self->wmStateAtom_ &&
        self->overrideRedirect_ != self->wantsOverrideRedirect_ && !self->pendingRelease_) {
        // Out of GDK's event handling before the window is shown again.
        self->pendingRelease_ = g_idle_add(deliverRelease, self);
    }
    if (event->type == Expose && self->shapeRequest_ != 0 && self->pictureRequest_ != 0 &&
        event->xexpose.serial >= self->shapeRequest_ && event->xexpose.serial <= self->pictureRequest_ &&
        event->xexpose.window == self->windowNumber_)
        return GDK_FILTER_REMOVE;
    return GDK_FILTER_CONTINUE;
}

void GtkPanel::onAfterPaint(GdkFrameClock*, gpointer data) {
    auto* self = static_cast<GtkPanel*>(data);
    // The picture of the paint that set a shape has gone out by now.
    if (self->shapeRequest_ != 0 && self->pictureRequest_ == 0)
        if (GdkWindow* window = gtk_widget_get_window(self->window_))
            self->pictureRequest_ = NextRequest(GDK_WINDOW_XDISPLAY(window)) - 1;
}

void GtkPanel::setIgnoresMouseEvents(bool ignores) {
    if (ignores == ignoresMouseEvents_) return;
    ignoresMouseEvents_ = ignores;
    if (ignores) grabbed_ = false;
    updateInputShape();
}

void GtkPanel::setInputRegion(std::optional<std::vector<Rect>> region) {
    if (region == inputRegion_) return;
    inputRegion_ = std::move(region);
    updateInputShape();
}

// ---- pointer ----

void GtkPanel::onRealize(GtkWidget* widget, gpointer data) {
    auto* self = static_cast<GtkPanel*>(data);
    if (GdkCursor* cursor = self->server_->currentGdkCursor())
        gdk_window_set_cursor(gtk_widget_get_window(widget), cursor);
}

gboolean GtkPanel::onDelete(GtkWidget*, GdkEvent*, gpointer data) {
    // Handled here, so GTK's own handler never destroys the window under the panel.
    if (const auto delegate = static_cast<GtkPanel*>(data)->delegate_.lock()) delegate->panelCloseRequested();
    return TRUE;
}

gboolean GtkPanel::onDestroyedOutside(GtkWidget*, GdkEvent*, gpointer data) {
    // Another client destroyed the X window (as `xdotool windowclose` does): a close that asked nobody. The widget
    // is kept, so the panel stays safe to use and to destroy; it shows nothing from now on.
    auto* self = static_cast<GtkPanel*>(data);
    self->windowGone_ = true;
    self->visible_ = false;
    self->grabbed_ = false;
    if (const auto delegate = self->delegate_.lock()) delegate->panelCloseRequested();
    return TRUE;
}

Point GtkPanel::localPoint(double windowX, double windowY) const { return {windowX, frame_.size.height - windowY}; }

void GtkPanel::deliver(const PointerEvent& event) {
    if (const auto view = view_.lock()) view->handlePointerEvent(event);
}

void GtkPanel::setCursorRects(std::vector<CursorRect> rects) { cursorRects_ = std::move(rects); }

gboolean GtkPanel::onButtonPress(GtkWidget*, GdkEventButton* event, gpointer data) {
    auto* self = static_cast<GtkPanel*>(data);
    // GDK adds its own double and triple presses; we count clicks ourselves.
    if (event->type != GDK_BUTTON_PRESS) return TRUE;
    if (event->button != 1 && event->button != 3) return TRUE;
    const auto type = event->button == 1 ? PointerEventType::leftMouseDown : PointerEventType::rightMouseDown;
    const double now = self->server_->now();
    const Point screenPoint = self->server_->connection()->screenPointFromRoot({event->x_root, event->y_root});
    const std::int64_t count = self->server_->countPress(self->windowNumber_, type, screenPoint, now);
    if (self->lastPress_) gdk_event_free(self->lastPress_);
    self->lastPress_ = gdk_event_copy(reinterpret_cast<GdkEvent*>(event));
    if (event->button == 1) {
        self->primaryDown_ = true;
    }
    const PointerEvent pointerEvent{type, self->localPoint(event->x, event->y), count, self->windowNumber_, now};
    const auto view = self->view_.lock();
    if (!view || !view->hitTest(pointerEvent.locationInWindow)) return TRUE;
    if (event->button == 1) {
        self->grabbed_ = true;
        self->grabClickCount_ = count;
    }
    view->handlePointerEvent(pointerEvent);
    return TRUE;
}

gboolean GtkPanel::onButtonRelease(GtkWidget*, GdkEventButton* event, gpointer data) {
    auto* self = static_cast<GtkPanel*>(data);
    if (event->button != 1) return TRUE;
    self->primaryDown_ = false;
    self->ownDrag_.reset();
    if (!self->grabbed_) return TRUE;
    self->grabbed_ = false;
    self->deliver({PointerEventType::leftMouseUp, self->localPoint(event->x, event->y), self->grabClickCount_,
                   self->windowNumber_, self->server_->now()});
    return TRUE;
}

gboolean GtkPanel::onMotion(GtkWidget*, GdkEventMotion* event, gpointer data) {
    auto* self = static_cast<GtkPanel*>(data);
    const Point local = self->localPoint(event->x, event->y);
    const double now = self->server_->now();
    if (self->ownDrag_) {
        // Root pixels are points, y down.
        const OwnDrag& drag = *self->ownDrag_;
        self->setFrame({{drag.origin.x + (event->x_root - drag.pressX), drag.origin.y - (event->y_root - drag.pressY)},
                        self->frame_.size});
        return TRUE;
    }
    if (self->grabbed_) {
        self->deliver({PointerEventType::leftMouseDragged, local, 0, self->windowNumber_, now});
        return TRUE;
    }
    if (event->state & (GDK_BUTTON1_MASK | GDK_BUTTON2_MASK | GDK_BUTTON3_MASK)) return TRUE;
    for (const CursorRect& rect : self->cursorRects_)
        if (rect.rect.contains(local)) {
            self->server_->cursorRectEntered(rect.cursor);
            break;
        }
    self->deliver({PointerEventType::mouseMoved, local, 0, self->windowNumber_, now});
    return TRUE;
}

gboolean GtkPanel::onCrossing(GtkWidget*, GdkEventCrossing* event, gpointer data) {
    auto* self = static_cast<GtkPanel*>(data);
    // Crossings made by grabs, and those while a button is held, are not the pointer arriving or leaving.
    if (event->mode != GDK_CROSSING_NORMAL || self->grabbed_ ||
        (event->state & (GDK_BUTTON1_MASK | GDK_BUTTON2_MASK | GDK_BUTTON3_MASK)))
        return TRUE;
    const auto type = event->type == GDK_ENTER_NOTIFY ? PointerEventType::mouseEntered : PointerEventType::mouseExited;
    self->deliver({type, self->localPoint(event->x, event->y), 0, self->windowNumber_, self->server_->now()});
    return TRUE;
}

void GtkPanel::performWindowDrag(const PointerEvent&) {
    if (!primaryDown_ || !lastPress_) return;  // the press is over already
    gdouble rootX = 0, rootY = 0;
    gdk_event_get_root_coords(lastPress_, &rootX, &rootY);
    grabbed_ = false;
    if (overrideRedirect_) {
        // No window manager moves an override-redirect window: it follows the pointer itself, under the press's
        // own grab, and the release ends the drag unseen.
        ownDrag_ = OwnDrag{rootX, rootY, frame_.origin};
        return;
    }
    // Without a window manager GDK moves the window itself; either way the release is consumed.
    gtk_window_begin_move_drag(GTK_WINDOW(window_), 1, static_cast<gint>(rootX), static_cast<gint>(rootY),
                               gdk_event_get_time(lastPress_));
}

// ---- context menu ----

namespace {

void destroyWhenHidden(GtkWidget* menu, gpointer) {
    // After the activated item's action has run.
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        [](gpointer widget) -> gboolean {
            gtk_widget_destroy(GTK_WIDGET(widget));
            return G_SOURCE_REMOVE;
        },
        g_object_ref(menu), g_object_unref);
}

}  // namespace

void GtkPanel::popUpContextMenu(std::shared_ptr<const Menu> menu, const PointerEvent&) {
    if (!menu) return;
    GtkWidget* widget = buildMenu(menu->items);
    gtk_menu_attach_to_widget(GTK_MENU(widget), window_, nullptr);
    g_signal_connect(widget, "deactivate", G_CALLBACK(destroyWhenHidden), nullptr);
    gtk_menu_popup_at_pointer(GTK_MENU(widget), lastPress_);
}

}  // namespace plovtern::gtk
