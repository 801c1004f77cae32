// SPDX-License-Identifier: MIT
// The HID bootloader conversation.
#include "protocol/hid_upgrade.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <memory>

#include "device/charger_lock.h"
#include "device/device_channel.h"
#include "device/device_name.h"
#include "device/hid_interface.h"
#include "device/wire_trace.h"
#include "image/update_image.h"
#include "protocol/bootloader_wire.h"
#include "protocol/challenge_crc.h"
#include "protocol/protocol_clock.h"
#include "protocol/serial_upgrade.h"
#include "protocol/upgrade_steps.h"
#include "protocol/upgrade_texts.h"

namespace velmorin {
namespace {

// Failure codes.
constexpr int kErrorOpen = 8001;
// Shares the open-failure text with kErrorOpen in HidErrorText. Fail still reports it as a plain
// failure, not as an open failure.
constexpr int kErrorNotBack = 8002;
// The only code that Fail turns into the Mismatch outcome.
constexpr int kErrorMismatch = 8003;
// The 1000-range codes mark the step of the conversation that failed; HidErrorText gives them all
// the communication text.
constexpr int kErrorNoStartAnswer = 1001;
constexpr int kErrorRefusals = 1002;
constexpr int kErrorChallenge = 1003;
constexpr int kErrorNoReplyAnswer = 1006;
constexpr int kErrorReplyAnswer = 1007;
constexpr int kErrorNoBlockAnswer = 1008;
constexpr int kErrorBlockAnswer = 1009;

// Waits and pauses, in ms.
constexpr std::uint32_t kModelAnswerTimeout = 2000;
// Used for both the start-packet answer and the challenge-reply answer.
constexpr std::uint32_t kStartAnswerTimeout = 5000;
constexpr std::uint32_t kBlockAnswerTimeout = 2000;
// WaitForDevice pauses 1000 ms, then makes up to 50 rounds 200 ms apart. That is about 1000 + 50 ×
// 200 = 11000 ms of pauses, before any time spent opening and pumping messages.
constexpr int kBeforeWaitRounds = 1000;
constexpr int kBetweenWaitRounds = 200;
constexpr int kWaitRounds = 50;
constexpr int kBeforeSecondAttempt = 200;
// Counted over the whole run, since m_refusals is never reset between attempts. The fifth refused
// start packet ends the attempt with kErrorRefusals.
constexpr int kRefusalsAllowed = 4;

// What the charger's lock is taken on. Without a serial number two chargers
// of one model look alike; the device name then tells them apart. Simulated
// chargers (all alike unless told otherwise) are told apart by their
// sockets. HIDn may already be another interface (a neighbour that
// restarted moves the numbers), so one with another serial number is passed
// over for the interface that has this charger's.
std::string HidChargerIdentity(const DeviceEntry& entry) {
    // For example, model "M", no serial number and name "HID2" give "M\n\nHID2". With a serial
    // number the device name is left out, so the identity stays the same when the charger comes
    // back under another number.
    std::string identity = entry.modelText + '\n' + entry.serialText + '\n' +
                           (entry.serialText.empty() ? entry.deviceName : "");
    // The interface list is looked at only when the name parses to an interface number.
    if (const auto name = ParseDeviceName(entry.deviceName)) {
        const std::vector<HidInterfaceInfo> interfaces = EnumerateHidInterfaces();
        const HidInterfaceInfo* own = nullptr;
        // The n-th interface counts as this charger's when it exists and either no serial number
        // is known or its serial number matches.
        if (name->number < interfaces.size() &&
            (entry.serialText.empty() ||
             interfaces[name->number].serialNumber == entry.serialText)) {
            own = &interfaces[name->number];
        } else if (!entry.serialText.empty()) {
            const auto found = std::find_if(interfaces.begin(), interfaces.end(),
                                            [&](const HidInterfaceInfo& info) {
                                                return info.serialNumber == entry.serialText;
                                            });
            own = found != interfaces.end() ? &*found : nullptr;
        }
        // Only a virtual interface adds its path, so real chargers keep an identity that does not
        // depend on the interface path.
        if (own != nullptr && own->isVirtual) {
            identity += '\n' + own->path;
        }
    }
    return identity;
}

// One upgrade over HID, used once per call of UpgradeOverHid. Run calls Execute, Execute makes the
// attempts, Attempt makes Start calls, and Start ends in Transfer. m_channel, m_answer and
// m_report are shared by all of these steps.
class HidUpgrade {
public:
    HidUpgrade(UpgradeHost& host, NonceSource& nonces) : m_host(host), m_nonces(nonces) {}

    // The channel is closed before the outcome is traced and the window is set back. Figures are
    // taken again at the very end, so the elapsed time covers the whole run.
    UpgradeReport Run() {
        m_startTick = TickCount();
        m_channel.SetTrace(m_host.Trace());
        Execute();
        m_channel.Close();
        if (WireTrace* trace = m_channel.Trace()) {
            trace->Outcome(TraceOutcomeWord(m_report.outcome), m_report.message);
        }
        SetWindowBack(m_host);
        TakeFigures();
        return m_report;
    }

    // The run's time and the link's counts so far.
    void TakeFigures() {
        m_report.elapsedMs = TickCount() - m_startTick;
        m_report.resends = m_channel.Statistics().resends;
        m_report.timeouts = m_channel.Statistics().readTimeouts;
        m_report.deviceLost = m_channel.Statistics().deviceLost;
    }

private:
    void Execute() {
        // If the file is turned away, the run returns with no Fail and no message box; only what
        // LoadFileForUpgrade records, including fileCheck, stays in the report.
        m_image = LoadFileForUpgrade(m_host, true, m_report.fileCheck);
        if (!m_image) {
            return;
        }
        const UpdateHeader header = m_image->Header();
        m_modelCode = header.modelCode;
        m_plainPayload = header.plainPayload != 0;
        m_payloadLength = header.payloadLength;
        // The version is taken from the raw header bytes, not from the parsed header.
        m_version = StartPacketVersion(m_image->HeaderBytes());
        m_report.payloadBytes = m_payloadLength;

        // The lock is taken once, before any attempt. It is held in m_lock until the object ends,
        // so it spans the charger's restarts and every retry.
        if (!HoldCharger()) {
            Fail(kErrorOpen);
            return;
        }
        int errorCode = 0;
        // On success the report is completed and handed to RunEnding before the message box. The
        // channel is closed later, in Run.
        for (int attempt = 0; attempt < kHidAttempts; ++attempt) {
            ++m_report.attempts;
            m_host.SetStatusText(
                std::string(attempt == 0 ? kStatusConnecting : kStatusConnectingAgain));
            errorCode = Attempt();
            if (errorCode == 0) {
                const std::string text = CompletionText(TickCount() - m_startTick);
                m_report.outcome = UpgradeOutcome::Completed;
                m_report.message = text;
                TakeFigures();
                m_host.RunEnding(m_report);
                m_host.ShowMessageBox(text, kCaptionSuccess, MessageIcon::None);
                return;
            }
            m_channel.Close();
            // Another run finished this charger, so no further attempt is made.
            if (m_completedMeanwhile) {
                break;
            }
            // The pause comes only between attempts, never after the last one.
            if (attempt + 1 < kHidAttempts) {
                m_channel.Pause(kBeforeSecondAttempt);
            }
        }
        // The last attempt's code is the one reported.
        Fail(errorCode);
    }

    void Fail(int errorCode) {
        m_report.errorCode = errorCode;
        m_report.outcome = errorCode == kErrorMismatch ? UpgradeOutcome::Mismatch
                           : errorCode == kErrorOpen   ? UpgradeOutcome::OpenFailed
                                                       : UpgradeOutcome::Failed;
        m_report.message = HidErrorText(errorCode);
        TakeFigures();
        m_host.RunEnding(m_report);
        m_host.ShowMessageBox(m_report.message, kCaptionError, MessageIcon::Error);
    }

    // Holds the selected charger for the whole run, through its restart
    // under another node; false when another run holds it.
    bool HoldCharger() {
        // When Acquire fails it fills in holder and lockPath, and these go into the open error.
        const DeviceEntry entry = m_host.SelectedEntry();
        m_report.deviceName = entry.deviceName;
        const std::string identity = HidChargerIdentity(entry);
        std::string holder;
        std::string lockPath;
        m_lock = ChargerLock::Acquire(identity, holder, lockPath);
        if (m_lock == nullptr) {
            m_report.openError =
                entry.deviceName + " is busy: " + holder + " is upgrading this charger";
            m_report.openNode = lockPath;
            m_report.openErrno = EBUSY;
            return false;
        }
        return true;
    }

    // One attempt; 0 when the payload was taken, else the failure code.
    int Attempt() {
        if (WireTrace* trace = m_channel.Trace()) {
            trace->Note("attempt", m_report.attempts);
        }
        // The selected entry is read again for each attempt, because after a restart the charger
        // may be listed under another name.
        m_identity = m_host.SelectedEntry();
        m_report.deviceName = m_identity.deviceName;
        // The expected serial number is given to the channel before it opens.
        m_channel.ExpectHidSerialNumber(m_identity.serialText);
        if (!m_channel.Open(m_identity.deviceName, kFirmwareBaudRate)) {
            m_report.openError = m_channel.OpenError();
            m_report.openNode = m_channel.OpenNode();
            m_report.openErrno = m_channel.OpenErrno();
            return kErrorOpen;
        }
        // The charger is not reached when another run has finished it. The flag makes Execute stop
        // retrying.
        if (!m_host.ChargerReached()) {
            m_completedMeanwhile = true;
            m_report.openError = m_identity.deviceName + kCompletedMeanwhile;
            m_report.openErrno = EBUSY;
            return kErrorOpen;
        }
        // The HID number now leads to a charger with another serial number.
        if (!ReachedCharger()) {
            m_report.openError = m_identity.deviceName + " is now another charger (S/N " +
                                 m_channel.HidSerialNumber() + ", not " + m_identity.serialText +
                                 ")";
            return kErrorOpen;
        }
        m_channel.Label("enter command");
        m_channel.SendLine(EnterBootloaderCommand(m_modelCode));
        bool mustWait = false;
        // With no answer within 2000 ms, mustWait stays false and Start runs at once. A refusal is
        // a model mismatch.
        if (ReadAnswer(kModelAnswerTimeout)) {
            if (m_answer[0] == kAnswerRefused) {
                return kErrorMismatch;
            }
            // '&': the firmware restarts into its bootloader. Anything else:
            // the bootloader is taken to be running already.
            mustWait = m_answer[0] == kAnswerAccepted;
        }
        // A refused start packet counts toward kRefusalsAllowed, but a refused challenge reply
        // restarts without counting. Each restart first waits for the device.
        for (;;) {
            if (mustWait && !WaitForDevice()) {
                return kErrorNotBack;
            }
            const int result = Start();
            if (result != kRestart) {
                return result;
            }
            mustWait = true;
        }
    }

    // -1 keeps a restart apart from 0 for success and from the positive failure codes.
    static constexpr int kRestart = -1;

    // Start packet, challenge and reply, then the transfer. kRestart when the
    // charger asks to be waited for again.
    int Start() {
        StartPacket packet;
        packet.payloadLength = m_payloadLength;
        packet.modelField = StartPacketModelField(m_modelCode, m_plainPayload);
        packet.version = m_version;
        // A fresh nonce is used for every start packet, including each one after a restart.
        packet.nonce = m_nonces.Next();
        const auto bytes = BuildStartPacket(packet);
        m_channel.Label("start packet");
        m_channel.Write(bytes.data(), bytes.size());
        if (!ReadAnswer(kStartAnswerTimeout)) {
            return kErrorNoStartAnswer;
        }
        if (m_answer[0] != kAnswerAccepted) {
            return ++m_refusals > kRefusalsAllowed ? kErrorRefusals : kRestart;
        }
        // Word 0 is the nonce sent; words 1 to 4 come from answer bytes 4 to 19, read
        // little-endian. The five words must check to zero, or the attempt fails with
        // kErrorChallenge.
        std::array<std::uint32_t, 5> words{packet.nonce};
        for (std::size_t i = 1; i < words.size(); ++i) {
            words[i] = LoadLittleEndian32(&m_answer[4 * i]);
        }
        if (ChallengeCrc(words) != 0) {
            return kErrorChallenge;
        }
        // For example, a third word of 0x10 and a nonce of 0x01 give a reply of 0x11, sent as 4
        // little-endian bytes.
        const std::uint32_t reply = words[2] ^ packet.nonce;
        std::array<std::uint8_t, 4> replyBytes{};
        StoreLittleEndian32(reply, replyBytes.data());
        m_channel.Label("challenge reply");
        m_channel.Write(replyBytes.data(), replyBytes.size());
        if (!ReadAnswer(kStartAnswerTimeout)) {
            return kErrorNoReplyAnswer;
        }
        if (m_answer[0] == kAnswerRefused) {
            return kRestart;
        }
        if (m_answer[0] != kAnswerAccepted) {
            return kErrorReplyAnswer;
        }
        // The key is the payload length plus the reply, in unsigned 32-bit arithmetic, so it wraps
        // past the top.
        return Transfer(m_payloadLength + reply);
    }

    // The charger drops off the bus and comes back as its bootloader; the
    // device table follows it through the message pump.
    bool WaitForDevice() {
        // The channel is closed first, so each round below opens afresh.
        m_channel.Close();
        WireTrace* const trace = m_channel.Trace();
        if (trace != nullptr) {
            trace->WaitingForDevice(m_identity.deviceName);
        }
        m_channel.Pause(kBeforeWaitRounds);
        for (int round = 0; round < kWaitRounds; ++round) {
            m_host.PumpMessages();
            // If the same device is still selected, it is reopened by its name. Otherwise every
            // listed entry of the same charger is tried, under whatever name it has.
            if (m_host.SelectedEntry().SameDevice(m_identity)) {
                // Opening is not enough on its own: ReachedCharger must also confirm the serial
                // number, since a neighbour may now hold this number.
                if (m_channel.Open(m_identity.deviceName, kFirmwareBaudRate) && ReachedCharger()) {
                    if (trace != nullptr) {
                        trace->CameBack(m_identity.deviceName);
                    }
                    return true;
                }
                m_channel.Close();
            } else {
                // Found again by model and serial number, under whatever
                // name it came back with.
                for (const DeviceEntry& entry : m_host.ListedEntries()) {
                    if (!entry.SameCharger(m_identity)) {
                        continue;
                    }
                    if (m_channel.Open(entry.deviceName, kFirmwareBaudRate) && ReachedCharger()) {
                        if (trace != nullptr) {
                            trace->CameBack(entry.deviceName);
                        }
                        return true;
                    }
                    m_channel.Close();
                }
            }
            m_channel.Pause(kBetweenWaitRounds);
        }
        if (trace != nullptr) {
            trace->Note("the charger did not come back");
        }
        return false;
    }

    int Transfer(std::uint32_t key) {
        // The block count is rounded up. For example, with 64-byte blocks a 1000-byte payload
        // gives 16 blocks, the last carrying 40 bytes of payload.
        const auto blocks =
            static_cast<std::uint32_t>((m_payloadLength + kHidBlockSize - 1) / kHidBlockSize);
        m_host.SetStatusText(std::string(kStatusUpgrading));
        m_host.ShowProgress(true);
        m_host.SetProgressRange(static_cast<std::uint16_t>(blocks));
        m_host.SetProgressPosition(0);
        m_host.CopyDataToControls();

        std::array<std::uint8_t, kHidBlockSize> wire{};
        for (std::uint32_t block = 0; block < blocks; ++block) {
            m_host.PumpMessages();
            // The position is set before the block is sent, so it shows the number of blocks
            // already accepted.
            m_host.SetProgressPosition(static_cast<int>(block));
            // The store is zero past the payload, so the last block's tail
            // carries nothing of any other file.
            const std::span<const std::uint8_t, kHidBlockSize> image(
                m_image->data() + kUpdateHeaderSize + block * kHidBlockSize, kHidBlockSize);
            // A masked payload uses the key from the challenge.
            if (m_plainPayload) {
                std::copy(image.begin(), image.end(), wire.begin());
            } else {
                MaskHidBlock(image, key, wire.data());
            }
            m_channel.Label(block + 1 == blocks ? "last block" : "block", block);
            m_channel.Write(wire.data(), kHidBlockSize);
            if (!ReadAnswer(kBlockAnswerTimeout)) {
                return kErrorNoBlockAnswer;
            }
            // Any answer other than acceptance ends the attempt; a block is never sent twice
            // within one attempt.
            if (m_answer[0] != kAnswerAccepted) {
                return kErrorBlockAnswer;
            }
            ++m_report.framesSent;
        }
        return 0;
    }

    // Whether the open channel reached the charger this run is for: a HIDn
    // is whichever interface is n-th at the moment of the open, and a
    // neighbour may have taken the number while this charger was away.
    bool ReachedCharger() const {
        // With no serial number known, any charger opened counts.
        const std::string& wanted = m_identity.serialText;
        if (wanted.empty()) {
            return true;
        }
        const std::string& reached = m_channel.HidSerialNumber();
        // Only the part before the first '#' is compared, so "ABC#2" matches "ABC".
        return reached.substr(0, reached.find('#')) == wanted;
    }

    bool ReadAnswer(std::uint32_t timeoutMs) {
        // The answer is zeroed before each read, so no byte from an earlier answer is left behind.
        m_answer.fill(0);
        return m_channel.Read(m_answer.data(), kHidAnswerSize, timeoutMs);
    }

    UpgradeHost& m_host;
    NonceSource& m_nonces;
    std::unique_ptr<const UpdateImage> m_image;
    std::unique_ptr<ChargerLock> m_lock;
    DeviceChannel m_channel;
    UpgradeReport m_report;
    std::uint32_t m_startTick = 0;
    DeviceEntry m_identity;
    std::array<std::uint8_t, kHidAnswerSize> m_answer{};
    // Never reset, so refusals add up across attempts.
    int m_refusals = 0;
    std::uint8_t m_modelCode = 0;
    bool m_plainPayload = false;
    bool m_completedMeanwhile = false;  // another run completed the charger first
    std::uint32_t m_payloadLength = 0;
    std::uint32_t m_version = 0;
};

}  // namespace

// A fresh object is made for each call, so no state is carried between runs.
UpgradeReport UpgradeOverHid(UpgradeHost& host, NonceSource& nonces) {
    return HidUpgrade(host, nonces).Run();
}

// For example, 12345 ms gives "12.34 Sec": whole seconds, then hundredths cut off, not rounded.
std::string CompletionText(std::uint32_t elapsedMs) {
    char text[64];
    std::snprintf(text, sizeof text, "%s (%u.%02u Sec)", kTextUpgradeCompletion.data(),
                  elapsedMs / 1000, (elapsedMs % 1000) / 10);
    return text;
}

// Tries the same identity lock that HoldCharger takes. The result is true only when Acquire
// returns null, in which case holder names the run that holds it.
bool HidChargerHeldElsewhere(const DeviceEntry& entry, std::string& holder) {
    std::string lockPath;
    return ChargerLock::Acquire(HidChargerIdentity(entry), holder, lockPath) == nullptr;
}

// For example, code 8002 gives "8002: " followed by the open-failure text.
std::string HidErrorText(int code) {
    const std::string_view text = code == kErrorOpen || code == kErrorNotBack
                                      ? kTextErrorOpeningUsbHid
                                  : code == kErrorMismatch ? kTextInconformity
                                                           : kTextErrorCommunication;
    return std::to_string(code) + ": " + std::string(text);
}

}  // namespace velmorin
