// Tests reach a window's design-time components by the names its form
// description gives them; the window keeps its generated form to itself.
#pragma once

#include <QObject>
#include <gtest/gtest.h>

namespace testsupport {

template <typename T> T* component(const QObject* window, const char* name)
{
    T* found = window ? window->findChild<T*>(name) : nullptr;
    if (!found)
        ADD_FAILURE() << "no component " << name;
    return found;
}

} // namespace testsupport
