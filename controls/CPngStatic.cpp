#include "controls/CPngStatic.h"

#include <QImage>
#include <QMouseEvent>
#include <QPainter>

#include "controls/CPngStaticAccessible.h"
#include "controls/ResourceImages.h"

CPngStatic::CPngStatic(int id, bool notify, QWidget* parent) : QWidget(parent), m_nId(id)
{
    setObjectName(QString::number(id));
    InstallPngStaticAccessibleFactory();
    // The parent's pixels stay under the static; the image blends onto them.
    setAutoFillBackground(false);
    setAttribute(Qt::WA_NoSystemBackground);
    setAttribute(Qt::WA_TranslucentBackground);
    if (!notify)
        setAttribute(Qt::WA_TransparentForMouseEvents);
}

void CPngStatic::paintEvent(QPaintEvent*)
{
    if (!m_pImage || m_pImage->isNull())
        return;
    QPainter painter(this);
    // On a high-density screen the same picture drawn twice as large, at the same logical size.
    painter.drawImage(QPoint(0, 0), *PictureForDevice(m_pImage, devicePixelRatioF()));
}

void CPngStatic::mousePressEvent(QMouseEvent* event)
{
    if (!m_click.Press(event))
        QWidget::mousePressEvent(event);
}

void CPngStatic::mouseReleaseEvent(QMouseEvent* event)
{
    bool clicked = false;
    if (!m_click.Release(*this, event, clicked)) {
        QWidget::mouseReleaseEvent(event);
        return;
    }
    if (clicked)
        Click();  // last statement: the command may delete us
}

void CPngStatic::Click()
{
    StaticClick::Deliver(this, m_nId);
}

void CPngStatic::SetAccessibleRole(QAccessible::Role role, std::function<bool()> checked)
{
    m_accessibleRole = role;
    m_checked = std::move(checked);
}

std::optional<bool> CPngStatic::AccessibleChecked() const
{
    if (!m_checked)
        return std::nullopt;
    return m_checked();
}

void CPngStatic::NotifyAccessibleState()
{
    if (!m_checked)
        return;
    QAccessible::State changed;
    changed.checked = true;
    QAccessibleStateChangeEvent event(this, changed);
    QAccessible::updateAccessibility(&event);
}
