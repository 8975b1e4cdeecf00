// Signing in to the real server for the user: the mail program's login is
// taken by the proxy (its password never reaches the server), the sign-in
// service says what to sign in with, and the protocol's own commands carry
// it upstream. Nothing the client sends after its login goes on before the
// server has accepted the sign-in.
#include <algorithm>

#include "net/server_list.h"
#include "session/mail_session.h"
#include "session/sasl.h"
#include "util/text.h"

namespace {
// Strips every trailing CR and LF, so "abc\r\n" becomes "abc" and a line made only of line ends
// becomes empty.
std::string_view WithoutLineEnd(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.remove_suffix(1);
    return line;
}
}  // namespace

// Returns false only for a mechanism other than PLAIN or LOGIN (case ignored), and then the caller
// replies. Otherwise the session answers the client itself. An initial response is handled at once
// through OnLocalSaslLine, which sets the phase on its own path. Without one, a challenge goes out
// and the phase becomes kLocalSasl, so the client's next line comes back through OnLocalSaslLine.
bool CMailSession::BeginLocalSasl(std::string_view mechanism, std::string_view initial) {
    const bool plain = IsCommandWord(mechanism, "PLAIN", CaseRule::kIgnoreCase);
    const bool login = IsCommandWord(mechanism, "LOGIN", CaseRule::kIgnoreCase);
    if (!plain && !login)
        return false;
    initial = WithoutLineEnd(initial);
    // "=" is an empty initial response.
    const bool hasInitial = !initial.empty() && initial != "=";
    if (plain) {
        m_localSasl = LocalSasl::kPlain;
        if (hasInitial) {
            OnLocalSaslLine(initial);
            return true;
        }
        // PLAIN with no initial response gets an empty challenge and then waits for the client's
        // base64 answer.
        AnswerLocally(SaslChallenge(""));
    } else if (hasInitial) {
        m_localSasl = LocalSasl::kLoginUser;
        OnLocalSaslLine(initial);
        return true;
    } else {
        m_localSasl = LocalSasl::kLoginUser;
        AnswerLocally(SaslChallenge(sasl::kLoginUserPrompt));
    }
    SetClientPhase(ClientPhase::kLocalSasl);
    return true;
}

// The pending step is read and cleared, and the phase goes back to kCommands, before anything
// else. So every early return (cancel, bad base64, bad PLAIN) leaves the exchange, and only the
// LOGIN user step re-enters it.
void CMailSession::OnLocalSaslLine(std::string_view line) {
    line = WithoutLineEnd(line);
    const LocalSasl step = m_localSasl;
    m_localSasl = LocalSasl::kNone;
    SetClientPhase(ClientPhase::kCommands);
    // "*" is the client cancelling the exchange.
    if (line == "*") {
        AnswerLocally(SignInReply(false, "sign-in cancelled"));
        return;
    }
    std::optional<std::string> decoded = sasl::DecodeBase64(line);
    if (!decoded) {
        AnswerLocally(SignInReply(false, "the SASL answer is not base64"));
        return;
    }
    switch (step) {
        case LocalSasl::kPlain: {
            std::optional<sasl::Credentials> credentials = sasl::ParsePlain(*decoded);
            // The decoded text also holds the password, so it is wiped once the credentials are
            // parsed out of it.
            sasl::Wipe(*decoded);
            if (!credentials) {
                AnswerLocally(SignInReply(false, "the PLAIN answer names no user"));
                return;
            }
            StartSignIn(std::move(credentials->user), std::move(credentials->password));
            return;
        }
        case LocalSasl::kLoginUser:
            // The user name waits in m_strLoginUser across the second round trip, which asks for
            // the password.
            m_strLoginUser = std::move(*decoded);
            m_localSasl = LocalSasl::kLoginPassword;
            AnswerLocally(SaslChallenge(sasl::kLoginPasswordPrompt));
            SetClientPhase(ClientPhase::kLocalSasl);
            return;
        case LocalSasl::kLoginPassword:
            StartSignIn(m_strLoginUser, std::move(*decoded));
            return;
        // No step was pending, so the phase is already reset and nothing is answered.
        case LocalSasl::kNone:
            return;
    }
}

// A sign-in while one is running, or on a session with no server entry, is refused and its
// password is wiped. Otherwise the password stays in m_strLocalPassword for the grant request and
// for a token retry in SignInStepDone. The client stays in kAwaitReply until EndSignIn.
void CMailSession::StartSignIn(std::string user, std::string password) {
    if (m_bSigningIn || ServerEntry() == nullptr) {
        sasl::Wipe(password);
        AnswerLocally(SignInReply(false, "a sign-in is under way"));
        return;
    }
    // The client waits for the answer; what it sends meanwhile is held.
    m_bSigningIn = true;
    m_bSignInFailed = false;
    m_strLoginUser = std::move(user);
    // The previous password is wiped before its buffer is replaced.
    sasl::Wipe(m_strLocalPassword);
    m_strLocalPassword = std::move(password);
    sasl::Wipe(password);
    SetClientPhase(ClientPhase::kAwaitReply);
    GetSignInService().Grant(
        *ServerEntry(), m_strLocalPassword, AliveToken(),
        [this](SignInGrant grant) { InRound([this, &grant] { OnGrant(std::move(grant)); }); });
}

// A grant that arrives after the session was removed is ignored. A failed grant ends the sign-in
// with the service's error. A good grant replaces m_grant, and the old secret is wiped first.
void CMailSession::OnGrant(SignInGrant grant) {
    if (m_bRemoved)
        return;
    if (!grant.ok) {
        EndSignIn(false, grant.error);
        return;
    }
    sasl::Wipe(m_grant.secret);
    m_grant = std::move(grant);
    sasl::Wipe(grant.secret);
    SendUpstreamLogin(m_grant);
}

// The line is queued with AddSecret, and a kSignIn reply is expected, so the server's answer
// reaches the sign-in code.
void CMailSession::SendSecretCommand(std::string_view line) {
    m_toServer.AddSecret(line);
    ExpectReply(Reply::kSignIn);
}

// Runs once per answered sign-in command. A refusal is remembered in m_bSignInFailed, and the
// verdict waits until no kSignIn reply is pending, so one refusal among several answers still
// fails the whole sign-in.
void CMailSession::SignInStepDone(bool ok, std::string_view serverLine) {
    if (!ok)
        m_bSignInFailed = true;
    if (std::find(m_pending.begin(), m_pending.end(), Reply::kSignIn) != m_pending.end())
        return;
    if (!m_bSignInFailed) {
        EndSignIn(true, WithoutLineEnd(serverLine));
        return;
    }
    // A refused password fails at once. A token gets one retry, because m_nSignInTries is 1 after
    // the first refusal and EndSignIn resets it to 0.
    if (m_grant.isToken && m_nSignInTries == 0) {
        // A token the server refuses is refreshed, and tried once more.
        ++m_nSignInTries;
        m_bSignInFailed = false;
        GetSignInService().TokenRefused(*ServerEntry());
        GetSignInService().Grant(
            *ServerEntry(), m_strLocalPassword, AliveToken(),
            [this](SignInGrant grant) { InRound([this, &grant] { OnGrant(std::move(grant)); }); });
        return;
    }
    // On the final refusal the service is told of the refused token here as well.
    if (m_grant.isToken)
        GetSignInService().TokenRefused(*ServerEntry());
    std::string text = "the server refused the sign-in";
    const std::string_view said = WithoutLineEnd(serverLine);
    // The server's own words are added, cut to 200 bytes, for example "the server refused the
    // sign-in (535 ...)".
    if (!said.empty())
        text += " (" + std::string(said.substr(0, 200)) + ")";
    EndSignIn(false, text);
}

// Every outcome ends here. The flags and retry count are reset, the grant secret and local
// password are wiped, a failure is reported to the owner, and the client gets the protocol's reply
// and returns to commands.
void CMailSession::EndSignIn(bool ok, std::string_view text) {
    m_bSigningIn = false;
    m_bSignedIn = ok;
    m_nSignInTries = 0;
    sasl::Wipe(m_grant.secret);
    sasl::Wipe(m_strLocalPassword);
    if (!ok)
        m_owner.OnSessionFailure(*this, text);
    AnswerLocally(SignInReply(ok, text));
    SetClientPhase(ClientPhase::kCommands);
}
