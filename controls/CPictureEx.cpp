#include "controls/CPictureEx.h"

#include <QByteArray>
#include <QDialog>
#include <QFile>
#include <QPainter>
#include <QPointer>
#include <chrono>

#include "common/ThreadHandOff.h"
#include "controls/CloseQuestion.h"
#include "controls/GifFrameWalker.h"
#include "resources/ResourceIds.h"

namespace {

// Qt's GIF reader returns a frame composed on the whole logical screen; the control draws only
// the frame's own rectangle, so keep just that part (transparent pixels stay transparent).
QImage CutFrame(const QImage& decoded, const QRect& frameRect)
{
    if (decoded.size() == frameRect.size())
        return decoded.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    return decoded.copy(frameRect).convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

QImage DecodeGif(const unsigned char* data, std::size_t size)
{
    QImage image;
    image.loadFromData(
        QByteArray::fromRawData(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size)),
        "GIF");
    return image;
}

}  // namespace

std::uint32_t FrameDelayMs(std::uint32_t delay)
{
    return delay < 5 ? 100u : delay * 10u;
}

CPictureEx::CPictureEx(int id, QWidget* parent) : QWidget(parent), m_nId(id)
{
    setObjectName(QString::number(id));
}

CPictureEx::~CPictureEx()
{
    // The thread draws on the surface and asks this widget for repaints: end it before anything
    // it uses goes away.
    StopAnimation();
    ReleaseContents();
}

QColor CPictureEx::MenuColor() const
{
    return palette().color(QPalette::Window);
}

QColor CPictureEx::ButtonFaceColor() const
{
    return palette().color(QPalette::Button);
}

QImage CPictureEx::SurfaceCopy() const
{
    std::lock_guard<std::mutex> lock(m_surfaceMutex);
    return m_surface.copy();
}

std::pair<QString, int> CPictureEx::ResourceFile(const char* type, unsigned id,
                                                 qreal devicePixelRatio)
{
    const QString name = QStringLiteral(":/%1/%2").arg(QString::fromLatin1(type)).arg(id);
    if (devicePixelRatio > 1 && QFile::exists(name + QStringLiteral("@2x")))
        return {name + QStringLiteral("@2x"), 2};
    return {name, 1};
}

bool CPictureEx::LoadFromResource(const char* type, unsigned id, Preload* preload)
{
    // The ratio of the screen the window shows on (or will, before it is first shown).
    const auto [name, scale] = ResourceFile(type, id, devicePixelRatioF());
    if (preload && preload->m_decoded.valid() && preload->m_name == name)
        return Adopt(preload->m_decoded.get());
    return Adopt(DecodeFile(name, scale));
}

CPictureEx::Preload CPictureEx::PreloadResource(const char* type, unsigned id,
                                                qreal devicePixelRatio)
{
    const auto [name, scale] = ResourceFile(type, id, devicePixelRatio);
    Preload preload;
    preload.m_name = name;
    preload.m_decoded = std::async(std::launch::async, &CPictureEx::DecodeFile, name, scale);
    return preload;
}

CPictureEx::Decoded CPictureEx::DecodeFile(const QString& name, int scale)
{
    QFile file(name);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray bytes = file.readAll();
    return Decode(reinterpret_cast<const unsigned char*>(bytes.constData()),
                  static_cast<std::size_t>(bytes.size()), scale);
}

bool CPictureEx::LoadFromMemory(const unsigned char* data, std::size_t size, int scale)
{
    return Adopt(Decode(data, size, scale));
}

CPictureEx::Decoded CPictureEx::Decode(const unsigned char* data, std::size_t size, int scale)
{
    Decoded result;
    if (!data || size == 0 || scale < 1)
        return result;
    result.scale = scale;
    // Logical pixels, rounded up so that the surface covers every device pixel of the picture.
    const auto logical = [scale](int device) { return (device + scale - 1) / scale; };

    GifFrameWalker walker;
    const bool headerRead = walker.Begin(data, size);
    if (!walker.IsGif()) {
        result.still = QImage::fromData(QByteArray::fromRawData(reinterpret_cast<const char*>(data),
                                                                static_cast<qsizetype>(size)));
        if (result.still.isNull())
            return result;
        // Decoded pixels are device pixels: the picture's own size divided by its scale is its
        // size on screen.
        result.size = QSize(logical(result.still.width()), logical(result.still.height()));
        result.ok = true;
        return result;
    }

    result.gif = true;
    if (!headerRead)
        return result;
    result.size = QSize(logical(walker.ScreenWidth()), logical(walker.ScreenHeight()));

    int blocks = 0;
    while (walker.SkipGraphicBlock())
        ++blocks;
    if (blocks == 0)
        return result;

    if (blocks == 1) {
        result.still = DecodeGif(data, size);
        result.ok = !result.still.isNull();
        return result;
    }

    walker.Rewind();
    while (auto frame = walker.ExtractGraphicBlock()) {
        QImage decoded = DecodeGif(frame->stream.data(), frame->stream.size());
        if (decoded.isNull())
            continue;  // a frame the reader rejects is dropped
        GifFrame gifFrame;
        gifFrame.width = frame->width;
        gifFrame.height = frame->height;
        gifFrame.left = frame->left;
        gifFrame.top = frame->top;
        gifFrame.delay = frame->delay;
        gifFrame.disposal = frame->disposal;
        gifFrame.picture =
            CutFrame(decoded, QRect(frame->left, frame->top, frame->width, frame->height));
        if (gifFrame.picture.isNull())
            continue;  // nothing to draw (an empty rectangle): the thread would only spin
        result.frames.push_back(std::move(gifFrame));
    }
    walker.End();
    result.ok = !result.frames.empty();
    return result;
}

bool CPictureEx::Adopt(Decoded decoded)
{
    ReleaseContents();
    m_nScale = decoded.scale;
    m_size = decoded.size;
    m_bGif = decoded.gif;
    if (!decoded.ok)
        return false;
    m_stillPicture = std::move(decoded.still);
    m_frames = std::move(decoded.frames);
    return PrepareSurface(m_size.width(), m_size.height());
}

bool CPictureEx::PrepareSurface(int width, int height)
{
    // The thread reads the clearing colour and draws on the surface: never swap them under it.
    StopAnimation();
    resize(width, height);
    if (width <= 0 || height <= 0)
        return false;
    QImage surface(width * m_nScale, height * m_nScale, QImage::Format_RGB32);
    if (surface.isNull())
        return false;
    m_clrBackground = ButtonFaceColor();
    surface.fill(MenuColor());
    {
        std::lock_guard<std::mutex> lock(m_surfaceMutex);
        m_surface = std::move(surface);
    }
    // The surface covers the whole control, so nothing beneath needs painting first.
    setAttribute(Qt::WA_OpaquePaintEvent, true);
    m_bReady = true;
    update();
    return true;
}

bool CPictureEx::StartAnimation()
{
    if (!m_bReady)
        return false;
    if (m_bGif && m_frames.size() > 1) {
        if (!m_animThread.joinable())
            m_animThread = std::thread(&CPictureEx::AnimationLoop, this);
        return false;
    }
    if (m_stillPicture.isNull())
        return false;
    {
        std::lock_guard<std::mutex> lock(m_surfaceMutex);
        QPainter painter(&m_surface);
        painter.drawImage(QRect(QPoint(0, 0), m_size * m_nScale), m_stillPicture);
    }
    update();
    return true;
}

void CPictureEx::StopAnimation()
{
    m_bStopRequested = true;
    {
        std::lock_guard<std::mutex> lock(m_stopMutex);
        m_bStopSignalled = true;
    }
    m_stopEvent.notify_all();
    // The thread never blocks except in the stop-cut wait and for one frame's drawing, and it
    // never waits for this thread, so joining ends within a frame.
    if (m_animThread.joinable())
        m_animThread.join();
    {
        std::lock_guard<std::mutex> lock(m_stopMutex);
        m_bStopSignalled = false;
    }
    m_bStopRequested = false;
}

void CPictureEx::ReleaseContents()
{
    StopAnimation();
    m_stillPicture = QImage();
    m_frames.clear();
    {
        std::lock_guard<std::mutex> lock(m_surfaceMutex);
        m_surface = QImage();
        m_saveArea.reset();
    }
    setAttribute(Qt::WA_OpaquePaintEvent, false);
    m_bReady = false;
    m_bGif = false;
    m_clrBackground = Qt::white;
    m_nFrame = 0;
    m_nScale = 1;
}

bool CPictureEx::WaitStop(std::uint32_t ms)
{
    std::unique_lock<std::mutex> lock(m_stopMutex);
    return m_stopEvent.wait_for(lock, std::chrono::milliseconds(ms),
                                [this] { return m_bStopSignalled; });
}

void CPictureEx::RequestRepaint()
{
    InvokeQueued(this, [this] { update(); });
}

void CPictureEx::ApplyDisposal()
{
    const GifFrame& frame = m_frames[m_nFrame];
    const QRect rect(frame.left, frame.top, frame.width, frame.height);
    if (frame.disposal == 2) {
        QPainter painter(&m_surface);
        painter.setCompositionMode(QPainter::CompositionMode_Source);
        painter.fillRect(rect, m_clrBackground);
    } else if (frame.disposal == 3 && m_saveArea) {
        QPainter painter(&m_surface);
        painter.setCompositionMode(QPainter::CompositionMode_Source);
        painter.drawImage(rect.topLeft(), *m_saveArea);
        m_saveArea.reset();
    }
}

void CPictureEx::AnimationLoop()
{
    {
        std::lock_guard<std::mutex> lock(m_surfaceMutex);
        ApplyDisposal();
    }
    while (!m_bStopRequested) {
        const GifFrame& frame = m_frames[m_nFrame];
        if (!frame.picture.isNull()) {
            {
                std::lock_guard<std::mutex> lock(m_surfaceMutex);
                const QRect rect(frame.left, frame.top, frame.width, frame.height);
                if (frame.disposal == 3)
                    m_saveArea = m_surface.copy(rect);
                QPainter painter(&m_surface);
                painter.drawImage(rect, frame.picture);
            }
            RequestRepaint();
            if (m_bStopRequested)
                break;
            // Counted from the end of the drawing; a stop ends it at once.
            WaitStop(FrameDelayMs(frame.delay));
            if (m_bStopRequested)
                break;
            std::lock_guard<std::mutex> lock(m_surfaceMutex);
            ApplyDisposal();
        }
        if (++m_nFrame >= m_frames.size()) {
            m_nFrame = 0;
            std::lock_guard<std::mutex> lock(m_surfaceMutex);
            m_surface.fill(m_clrBackground);
        }
    }
}

void CPictureEx::paintEvent(QPaintEvent*)
{
    std::lock_guard<std::mutex> lock(m_surfaceMutex);
    if (m_surface.isNull())
        return;
    QPainter painter(this);
    if (m_nScale == 1)
        painter.drawImage(0, 0, m_surface);
    else  // device pixels onto the same logical area: 1:1 on a screen of the same ratio
        painter.drawImage(QRect(QPoint(0, 0), m_surface.size() / m_nScale), m_surface);
}

bool CPictureEx::OnCommand(WPARAM wParam, LPARAM)
{
    if (HIWORD(wParam) != 0)
        return false;  // not a click: nothing of ours
    switch (LOWORD(wParam)) {
        case res::IDC_MINIMIZE:
            window()->showMinimized();
            return true;
        case res::IDC_CLOSE: {
            QPointer<CPictureEx> self(this);
            const bool yes = AskCloseQuestion(this);
            if (!self || !yes)
                return true;  // nothing to do when the banner went away meanwhile
            if (auto* dialog = qobject_cast<QDialog*>(window()))
                dialog->done(IDCLOSE);
            return true;
        }
        default:
            return true;
    }
}
