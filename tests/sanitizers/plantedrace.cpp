// A data race planted in project code on purpose: one thread appends to a
// QString while another copies its characters, with nothing ordering the two.
// Both accesses happen inside Qt's own functions (its memcpy calls), the kind
// a suppression by library name would hide. The ThreadSanitizer stage runs this
// with the project's suppressions and expects the race reported: proof that
// they name only Qt's own reports, never a race of ours that passes through Qt.
#include <QString>

#include <atomic>
#include <thread>

namespace {

QString shared; // written and read by two threads without a lock: the planted fault

void plantedWriter(std::atomic<bool>& started)
{
    started = true;
    for (int i = 0; i < 2000; ++i) {
        shared.replace(0, 8, QStringLiteral("abcdefgh"));
    }
}

qsizetype plantedReader(std::atomic<bool>& started)
{
    while (!started) {
    }
    qsizetype total = 0;
    for (int i = 0; i < 2000; ++i) {
        const QString copy(shared.constData(), 64);
        total += copy.size();
    }
    return total;
}

} // namespace

int main()
{
    shared = QString(256, QLatin1Char('x'));
    std::atomic<bool> started{false};
    std::thread writer(plantedWriter, std::ref(started));
    const qsizetype total = plantedReader(started);
    writer.join();
    return total == 2000 * 64 ? 0 : 1;
}
