// How assistive technology sees an image static: the role and name its owner gave it, a
// checked state for a check box, and a press (or toggle) action that clicks it.
#pragma once

#include <QAccessibleWidget>

class CPngStatic;

class CPngStaticAccessible : public QAccessibleWidget
{
public:
    explicit CPngStaticAccessible(CPngStatic* control);

    QAccessible::Role role() const override;  // as the owner set it, also after creation
    QAccessible::State state() const override;
    QStringList actionNames() const override;
    void doAction(const QString& actionName) override;

private:
    CPngStatic* Control() const;
    QString ClickAction() const;  // empty for a static that is no button or check box
};

// Makes Qt's accessibility use CPngStaticAccessible for every CPngStatic; once per process.
void InstallPngStaticAccessibleFactory();
