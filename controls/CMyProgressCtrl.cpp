#include "controls/CMyProgressCtrl.h"

#include <QMouseEvent>
#include <QPainter>
#include <QThread>
#include <algorithm>
#include <cstring>

#include "controls/ResourceImages.h"

CMyProgressCtrl::CMyProgressCtrl(int id, QWidget* parent) : QWidget(parent)
{
    setObjectName(QString::number(id));
    // Nothing is erased: what the images leave uncovered shows the parent.
    setAutoFillBackground(false);
    setAttribute(Qt::WA_NoSystemBackground);
    setAttribute(Qt::WA_TranslucentBackground);
}

CMyProgressCtrl::~CMyProgressCtrl()
{
    CancelPendingCalls();
}

void CMyProgressCtrl::SetRange(int lower, int upper)
{
    m_nLower = lower;
    m_nUpper = upper;
    if (upper > lower)
        m_nPos = std::clamp(m_nPos, lower, upper);
    update();
}

void CMyProgressCtrl::GetRange(int& lower, int& upper) const
{
    lower = m_nLower;
    upper = m_nUpper;
}

int CMyProgressCtrl::GetPos() const
{
    return m_nPos;
}

int CMyProgressCtrl::SetPos(int pos)
{
    const int previous = m_nPos;
    m_nPos = m_nUpper > m_nLower ? std::clamp(pos, m_nLower, m_nUpper) : pos;
    if (m_nPos != previous)
        update();
    return previous;
}

void CMyProgressCtrl::SetImages(unsigned barImageId, unsigned backImageId, const char* imageType)
{
    m_nBarImageId = barImageId;
    m_nBackImageId = backImageId;
    if (!imageType)
        imageType = "";
    const std::size_t n = std::min(std::strlen(imageType), sizeof m_szImageType - 1);
    std::memcpy(m_szImageType, imageType, n);
    m_szImageType[n] = '\0';
    update();
}

int CMyProgressCtrl::FilledWidth(int width) const
{
    if (m_nUpper <= m_nLower)
        return 0;  // an empty range has no filled part (and no divisor)
    const long long span = static_cast<long long>(m_nUpper) - m_nLower;
    const long long done =
        std::clamp<long long>(static_cast<long long>(m_nPos) - m_nLower, 0, span);
    return static_cast<int>(static_cast<long long>(width) * done / span);
}

void CMyProgressCtrl::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    // OnEraseBkgnd and DrawBackground: every paint starts from the parent's pixels, so the
    // track goes down first each time (not once per process) and the bar over it.
    const qreal ratio = devicePixelRatioF();
    DrawResourceImage(&painter, m_szImageType, m_nBackImageId, rect(), ratio);
    // DrawBar: the filled part, from the left edge.
    const int filled = FilledWidth(width());
    if (filled > 0)
        DrawResourceImage(&painter, m_szImageType, m_nBarImageId, QRect(0, 0, filled, height()),
                          ratio);
}

void CMyProgressCtrl::mousePressEvent(QMouseEvent* event)
{
    event->accept();
}

bool CMyProgressCtrl::SetPosFromWorker(int pos)
{
    if (QThread::currentThread() == thread()) {
        SetPos(pos);
        return true;
    }
    return m_gate.Link().SetPos(pos);
}
