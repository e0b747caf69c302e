// The animated banner: plays a GIF on its own thread onto an off-screen surface that the
// GUI thread copies to the screen; takes the clicks of the glyphs placed on it.
#pragma once

#include <QColor>
#include <QImage>
#include <QSize>
#include <QWidget>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/CWindowMessage.h"

// How long a frame stays, in milliseconds, for its delay in hundredths of a second: delay x 10,
// but 100 ms below 5. Unsigned 32-bit, so the "no control extension" marker 0xFFFFFFFF gives
// 4294967286 ms, which holds the frame until the animation is stopped.
std::uint32_t FrameDelayMs(std::uint32_t delay);

class CPictureEx : public QWidget, public CCommandTarget
{
    Q_OBJECT
private:
    struct GifFrame
    {
        QImage picture;  // the decoded frame, cut to its own rectangle
        int width = 0;
        int height = 0;
        int left = 0;
        int top = 0;
        std::uint32_t delay = 0;
        std::uint32_t disposal = 0;
    };

    // A picture decoded, not yet shown: needs no widget, so it may be made on any thread.
    struct Decoded
    {
        bool ok = false;
        bool gif = false;
        int scale = 1;
        QSize size;  // logical; known as soon as a GIF screen descriptor was read
        QImage still;
        std::vector<GifFrame> frames;
    };

public:
    explicit CPictureEx(int id, QWidget* parent = nullptr);
    ~CPictureEx() override;

    // A resource picture decoding on a thread of its own (PreloadResource), to be taken by a
    // later LoadFromResource of the same file. Its destruction waits for the decoding.
    class Preload
    {
        friend class CPictureEx;
        QString m_name;
        std::future<Decoded> m_decoded;
    };
    // Starts decoding that resource, as a control on a screen of `devicePixelRatio` would load
    // it, so that the window can go on being built meanwhile.
    static Preload PreloadResource(const char* type, unsigned id, qreal devicePixelRatio);

    // e.g. ("GIF", 170); on a screen with a device pixel ratio above 1 the twice-as-large
    // drawing "<id>@2x" when it exists. A `preload` of that very file is taken instead of
    // decoding again; one of another file (another ratio) is left alone.
    bool LoadFromResource(const char* type, unsigned id, Preload* preload = nullptr);
    // `scale`: device pixels per logical pixel of the picture (2 for an "@2x" drawing). The
    // control's size is logical (the picture's size / scale); the surface, the frames, their
    // disposal rectangles and save areas are in the picture's own (device) pixels.
    bool LoadFromMemory(const unsigned char* data, std::size_t size, int scale = 1);
    bool PrepareSurface(int width, int height);  // logical size; the surface is `scale` times it
    bool StartAnimation();                       // true only for a still picture drawn once
    void StopAnimation();
    void ReleaseContents();

    bool OnCommand(WPARAM wParam, LPARAM lParam) override;  // 1035 minimise, 1036 close question

    // State a window or a test may look at.
    bool IsAnimating() const { return m_animThread.joinable(); }
    int FrameCount() const { return static_cast<int>(m_frames.size()); }
    QImage SurfaceCopy() const;  // a copy of the composition surface, null without one
    int Scale() const { return m_nScale; }

    // The surface's first fill stands for the system menu colour and the clearing colour for
    // the button-face colour; both come from the widget's palette (Window and Button).
    QColor MenuColor() const;
    QColor ButtonFaceColor() const;

    QSize m_size;  // the picture's logical size

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    static Decoded Decode(const unsigned char* data, std::size_t size, int scale);
    static Decoded DecodeFile(const QString& name, int scale);
    // The resource's file name and scale on a screen of that ratio.
    static std::pair<QString, int> ResourceFile(const char* type, unsigned id,
                                                qreal devicePixelRatio);
    bool Adopt(Decoded decoded);

    void AnimationLoop();
    void ApplyDisposal();             // of the frame at m_nFrame; animation thread, surface locked
    bool WaitStop(std::uint32_t ms);  // true when a stop cut the wait short
    void RequestRepaint();

    int m_nId;
    int m_nScale = 1;  // device pixels per logical pixel of the loaded picture
    QColor m_clrBackground = Qt::white;
    std::uint32_t m_nFrame = 0;
    bool m_bGif = false;
    bool m_bReady = false;
    std::atomic<bool> m_bStopRequested{false};

    // The surface is written by the animation thread and read by paintEvent.
    mutable std::mutex m_surfaceMutex;
    QImage m_surface;
    std::optional<QImage> m_saveArea;  // pixels under a frame with disposal 3

    std::thread m_animThread;
    // The stop event: manual reset, set by StopAnimation, cuts a frame delay short.
    std::mutex m_stopMutex;
    std::condition_variable m_stopEvent;
    bool m_bStopSignalled = false;

    QImage m_stillPicture;
    std::vector<GifFrame> m_frames;
};
