// A UserInteraction that records every request and answers from a script, so
// tests drive pickers, message boxes, the password dialog and URL opening.
#pragma once

#include <QString>
#include <QStringList>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "gui/password_dialog.h"
#include "gui/user_interaction.h"

namespace oxa::gui::testing {

class ScriptedInteraction final : public UserInteraction {
  public:
    // Answers in order; when a queue is empty: pickers cancel, boxes answer No
    // (OK for plain boxes), URLs open.
    std::deque<std::function<QString(const PathRequest&)>> pathAnswers;
    std::deque<std::function<MessageAnswer(const MessageBoxRequest&)>> boxAnswers;
    std::deque<std::function<bool(PasswordRequest&)>> passwordAnswers;
    bool urlOpens = true;

    std::vector<PathRequest> pathRequests;
    std::vector<MessageBoxRequest> boxes;
    QStringList openedUrls;

    void answerPath(const QString& path) {
        pathAnswers.push_back([path](const PathRequest&) { return path; });
    }
    void answerBox(MessageAnswer answer) {
        boxAnswers.push_back([answer](const MessageBoxRequest&) { return answer; });
    }

    QString browseForPath(const PathRequest& request) override {
        pathRequests.push_back(request);
        if (pathAnswers.empty()) return {};
        auto answer = std::move(pathAnswers.front());
        pathAnswers.pop_front();
        return answer(request);
    }
    MessageAnswer messageBox(const MessageBoxRequest& request) override {
        boxes.push_back(request);
        if (boxAnswers.empty())
            return request.buttons == MessageButtons::ok ? MessageAnswer::ok : MessageAnswer::no;
        auto answer = std::move(boxAnswers.front());
        boxAnswers.pop_front();
        return answer(request);
    }
    bool runPasswordDialog(QWidget*, PasswordRequest& request) override {
        if (passwordAnswers.empty()) return false;
        auto answer = std::move(passwordAnswers.front());
        passwordAnswers.pop_front();
        return answer(request);
    }
    bool openUrl(const QString& address) override {
        openedUrls.push_back(address);
        return urlOpens;
    }
};

}  // namespace oxa::gui::testing
