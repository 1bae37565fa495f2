#pragma once

#include <QPointer>
#include <QWidget>
#include <functional>

#include "app/core/AppState.h"

class QVBoxLayout;

// The one main window, "Veyra": shows the page that AppState.page names,
// and changes it when the page changes. Closing it never quits. Main thread.
class MainWindow : public QWidget {
public:
    // Makes the widget of one page; the window owns what it returns.
    using PageFactory = std::function<QWidget*(const AppState::Page& page)>;

    MainWindow(AppState& state, PageFactory pages);
    ~MainWindow() override;

    // Shows the window, or brings it forward when it is open.
    void bringUp();
    QWidget* pageWidget() const { return page_; }

private:
    void showPage();

    AppState& state_;
    PageFactory pages_;
    QVBoxLayout* layout_;
    QPointer<QWidget> page_;
    AppState::Page shown_;
    bool hasPage_ = false;
    int stateToken_ = 0;
};
