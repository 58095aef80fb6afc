#include "ctlcommands.h"
#include "intelhex.h"
#include "keyboard.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <charconv>

namespace boardsim {

namespace {

CtlReply usage(std::string message)
{
    return {CtlUsage, std::move(message)};
}

// Key input while CPUCS holds the 8051: no firmware takes it, so say so
// instead of losing it quietly.
CtlReply heldInReset(const std::string& command)
{
    return {CtlFailed, command + ": de 8051 wordt in reset gehouden (CPUCS 01); de firmware "
                                 "draait niet en neemt geen toetsen aan"};
}

// The firmware dropped blocks because nothing read them: the command says so
// (the keydrop events in the log name them), as the window does.
CtlReply keyBufferFull(const std::string& command, const std::string& lost)
{
    return {CtlFailed, command + ": de toetsbuffer van het bord is vol (" +
                           std::to_string(BoardModel::maxQueuedKeyBlocks) + " blokken); " + lost};
}

int hexDigit(char c)
{
    return core8051::intelhex::hexDigit(uint8_t(c));
}

template <typename T> std::optional<T> parseNumber(const std::string& s)
{
    T value{};
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc{} || end != s.data() + s.size())
        return std::nullopt;
    return value;
}

QString hexByte(uint8_t b)
{
    return QString::fromStdString(toHex(&b, 1));
}

CtlReply keysCommand(BoardModel& board, const std::vector<std::string>& args)
{
    auto bytes = parseHexBytes(args, 1);
    if (!bytes)
        return usage("keys: geef de bytes als hexadecimale getallen, bijvoorbeeld: keys 1C F0 1C");
    if (bytes->size() > BoardModel::maxKeyBlock)
        return usage("keys: een toetsblok heeft hoogstens 64 bytes, dit zijn er " +
                     std::to_string(bytes->size()));
    if (board.heldInReset())
        return heldInReset("keys");
    if (!board.queueKeys(std::move(*bytes)))
        return keyBufferFull("keys", "het blok is weggegooid");
    return {};
}

CtlReply typeCommand(BoardModel& board, const std::vector<std::string>& args, TypeLater* typeLater)
{
    if (args.size() < 2)
        return usage("type: geef de tekst die getypt moet worden");
    std::string text;
    for (size_t i = 1; i < args.size(); ++i)
        text += (i > 1 ? " " : "") + args[i];
    TypedKeys typed = typeText(text);
    if (!typed.ok())
        return usage("type: het teken '" + typed.unknown + "' staat niet op het toetsenbord");
    if (board.heldInReset())
        return heldInReset("type");
    size_t dropped = 0;
    for (std::vector<uint8_t>& block : typed.blocks) {
        if (typeLater && (!typeLater->blocks.empty() ||
                          board.queuedKeyBlocks() >= BoardModel::maxQueuedKeyBlocks)) {
            typeLater->blocks.push_back(std::move(block));
            continue;
        }
        dropped += board.queueKeys(std::move(block)) ? 0 : 1;
    }
    if (typeLater)
        typeLater->total = typed.blocks.size();
    if (dropped > 0)
        return typeEnded(dropped, typed.blocks.size(), false);
    return {};
}

CtlReply controlsCommand(BoardModel& board, const std::vector<std::string>& args)
{
    auto bytes = parseHexBytes(args, 1);
    if (!bytes)
        return usage("controls: geef de bytes als hexadecimale getallen, bijvoorbeeld: "
                     "controls 00 00 00 F5 00 00 00 00");
    if (!board.setControlReport(std::move(*bytes)))
        return usage("controls: een stuurrapport heeft hoogstens 8 bytes");
    return {};
}

CtlReply failCommand(BoardModel& board, const std::vector<std::string>& args)
{
    const std::string ops(faultOpNames());
    if (args.size() < 2)
        return usage("fail: geef de bewerking (" + ops + ")");
    std::optional<Op> op = faultOpFromName(args[1]);
    if (!op)
        return usage("fail: onbekende bewerking '" + args[1] + "' (kies uit " + ops + ")");
    Fault fault;
    fault.remaining = 1;
    bool countSeen = false;
    for (size_t i = 2; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--after") {
            if (i + 1 >= args.size())
                return usage("fail: --after verwacht een aantal");
            auto skip = parseNumber<int>(args[++i]);
            if (!skip || *skip < 0)
                return usage("fail: ongeldig aantal na --after: '" + args[i] + "'");
            fault.skip = *skip;
        } else if (!countSeen) {
            countSeen = true;
            if (a == "always") {
                fault.remaining = -1;
            } else if (a == "off") {
                fault.remaining = 0;
            } else {
                auto n = parseNumber<int>(a);
                if (!n || *n < 1)
                    return usage("fail: ongeldig aantal '" + a +
                                 "' (een getal vanaf 1, always of off)");
                fault.remaining = *n;
            }
        } else {
            return usage("fail: onverwacht argument '" + a + "'");
        }
    }
    board.setFault(*op, fault);
    return {};
}

CtlReply eventsCommand(const BoardModel& board, const std::vector<std::string>& args)
{
    uint64_t since = 0;
    if (args.size() == 3 && args[1] == "--since") {
        auto n = parseNumber<uint64_t>(args[2]);
        if (!n)
            return usage("events: ongeldig volgnummer '" + args[2] + "'");
        since = *n;
    } else if (args.size() != 1) {
        return usage("events: gebruik events [--since VOLGNUMMER]");
    }
    CtlReply reply;
    board.forEachEventSince(since, [&reply](const Event& e) {
        reply.output += eventJson(e);
        reply.output += '\n';
    });
    return reply;
}

CtlReply noArguments(const std::vector<std::string>& args, void (BoardModel::*action)(),
                     BoardModel& board)
{
    if (args.size() != 1)
        return usage(args[0] + ": deze opdracht heeft geen argumenten");
    (board.*action)();
    return {};
}

} // namespace

CtlReply typeEnded(size_t lost, size_t total, bool inReset)
{
    if (inReset)
        return heldInReset("type");
    return keyBufferFull("type", std::to_string(lost) + " van de " + std::to_string(total) +
                                     " toetsblokken " + (lost == 1 ? "is" : "zijn") +
                                     " weggegooid");
}

std::optional<std::vector<uint8_t>> parseHexBytes(const std::vector<std::string>& args,
                                                  size_t first)
{
    std::vector<uint8_t> bytes;
    for (size_t i = first; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a.empty() || (a.size() > 1 && a.size() % 2 != 0))
            return std::nullopt;
        for (char c : a)
            if (hexDigit(c) < 0)
                return std::nullopt;
        if (a.size() == 1) {
            bytes.push_back(uint8_t(hexDigit(a[0])));
            continue;
        }
        for (size_t j = 0; j < a.size(); j += 2)
            bytes.push_back(uint8_t(hexDigit(a[j]) << 4 | hexDigit(a[j + 1])));
    }
    return bytes;
}

std::string stateJson(const BoardModel& board)
{
    QJsonObject o;
    o["cpucs"] = board.cpucs();
    o["leds"] = hexByte(board.leds());
    QJsonArray display;
    for (const std::string& field : board.display())
        display.append(QString::fromLatin1(field.data(), qsizetype(field.size())));
    o["display"] = display;
    o["jogLeds"] =
        QJsonObject{{"flags", hexByte(board.jogFlags())}, {"leds", hexByte(board.jogLeds())}};
    o["image"] = QJsonObject{{"bytes", qint64(board.imageBytes())},
                             {"sha256", QString::fromStdString(board.imageSha256())},
                             {"running", board.imageRunning()}};
    o["openHandles"] = board.openHandles();
    o["pendingReads"] = board.pendingReads();
    o["plugged"] = board.plugged();
    // The built-in board is enumerated whenever it is plugged in.
    // The parts around a chip running firmware; the built-in board is both.
    const CoreBoard* core = board.core();
    o["kind"] = !core                                     ? "builtin"
                : core->kind() == CoreBoard::Kind::Player ? "player"
                : core->kind() == CoreBoard::Kind::Jog    ? "jog"
                                                          : "bare";
    o["usb"] = !board.plugged() ? "detached"
               : board.core()   ? board.core()->deviceState()
                                : "configured";
    // What the firmware did that the chip does not promise, since power-on
    // (the chipfault events name the places).
    o["chipfaults"] = board.core() ? qint64(board.core()->chipFaults()) : 0;
    o["keyBlocks"] = qint64(board.queuedKeyBlocks());
    o["report"] = QString::fromStdString(toHex(board.controlReport()));
    o["jogSteps"] = QJsonObject{{"left", board.jogLeftSteps()}, {"right", board.jogRightSteps()}};
    QJsonObject faults;
    for (const auto& [op, fault] : board.faults()) {
        QJsonObject f;
        if (fault.remaining < 0)
            f["remaining"] = "always";
        else
            f["remaining"] = fault.remaining;
        f["after"] = fault.skip;
        faults[opName(op)] = f;
    }
    o["faults"] = faults;
    o["lastSeq"] = qint64(board.lastSeq());
    return QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString();
}

CtlReply runCtlCommand(BoardModel& board, const std::vector<std::string>& args,
                       TypeLater* typeLater)
{
    if (args.empty())
        return usage("geef een opdracht (zie expbord-sim --help)");
    const std::string& command = args[0];
    if (command == "keys")
        return keysCommand(board, args);
    if (command == "type")
        return typeCommand(board, args, typeLater);
    if (command == "controls")
        return controlsCommand(board, args);
    if (command == "fail")
        return failCommand(board, args);
    if (command == "unplug")
        return noArguments(args, &BoardModel::unplug, board);
    if (command == "plug")
        return noArguments(args, &BoardModel::plug, board);
    if (command == "state") {
        if (args.size() != 1)
            return usage("state: deze opdracht heeft geen argumenten");
        // A board running firmware shows its parts as they are now.
        if (CoreBoard* core = board.core())
            core->catchUp();
        return {CtlOk, stateJson(board) + "\n"};
    }
    if (command == "events")
        return eventsCommand(board, args);
    return usage("onbekende opdracht '" + command + "' (zie expbord-sim --help)");
}

} // namespace boardsim
