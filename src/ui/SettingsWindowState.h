#pragma once

#include "ui/SettingsTab.h"

#include <QObject>

/// The settings window's selected tab, shared by its callers and its sidebar; outlives the window.
class SettingsWindowState : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    [[nodiscard]] SettingsTab selection() const { return m_selection; }
    void setSelection(SettingsTab tab)
    {
        if (tab == m_selection)
            return;
        m_selection = tab;
        emit selectionChanged();
    }

signals:
    void selectionChanged();

private:
    SettingsTab m_selection = SettingsTab::general;
};
