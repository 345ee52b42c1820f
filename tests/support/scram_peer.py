"""The server's side of SCRAM (RFC 5802, RFC 7677) for scripted peers: reply_to() steps
that answer the client's messages as a server that knows the password, or as a hostile
one (a signature made with the wrong key, a nonce that does not extend the client's, an
iteration count too small), for POP3 ("+ ") and SMTP ("334 ").

    from scram_peer import ScramServer
    server = ScramServer('sha256', 'secret', continuation=b'+ ', forge_signature=True)
    steps = [send(b'+OK ready\\r\\n'), read_line(), reply_to(server.first),
             read_line(), reply_to(server.final), read_line(), send(b'+OK in\\r\\n')]

ScramServer(hash_name, password, *, continuation=b'+ ', salt=b'salt of alice',
            iterations=4096, forge_signature=False, nonce=None, refused=b'-ERR [AUTH] failed')
    hash_name: 'sha256' or 'sha1'. nonce: the server's whole nonce instead of the
    client's extended (a hostile server). After final(), server.proof_ok says whether
    the client's proof was right; a wrong one is answered with `refused`.
"""

import base64
import hashlib
import hmac


def _b64(data):
    return base64.b64encode(data if isinstance(data, bytes) else data.encode()).decode()


class ScramServer:
    def __init__(self, hash_name, password, *, continuation=b'+ ', salt=b'salt of alice',
                 iterations=4096, forge_signature=False, nonce=None,
                 refused=b'-ERR [AUTH] failed'):
        self.hash_name = hash_name
        self.password = password
        self.continuation = continuation
        self.salt = salt
        self.iterations = iterations
        self.forge_signature = forge_signature
        self.nonce = nonce
        self.refused = refused
        self.client_first = None
        self.proof_ok = None

    def _hmac(self, key, data):
        return hmac.new(key, data, self.hash_name).digest()

    def first(self, reads):
        """The server-first message for the client's AUTH line (the last read)."""
        response = reads[-1].rstrip(b'\r\n').split(b' ')[-1]
        self.client_first = base64.b64decode(response).decode()
        bare = self.client_first[3:]
        client_nonce = bare.split(',r=', 1)[1]
        nonce = self.nonce if self.nonce is not None else client_nonce + 'sErVeR%nonce'
        self.server_first = 'r=%s,s=%s,i=%d' % (nonce, _b64(self.salt), self.iterations)
        return self.continuation + _b64(self.server_first).encode() + b'\r\n'

    def final(self, reads):
        """The server-final message for the client's proof (the last read)."""
        client_final = base64.b64decode(reads[-1].strip()).decode()
        without_proof, proof = client_final.rsplit(',p=', 1)
        auth_message = ','.join((self.client_first[3:], self.server_first, without_proof)).encode()
        salted = hashlib.pbkdf2_hmac(self.hash_name, self.password.encode(), self.salt,
                                     self.iterations)
        client_key = self._hmac(salted, b'Client Key')
        stored_key = hashlib.new(self.hash_name, client_key).digest()
        signature = self._hmac(stored_key, auth_message)
        self.proof_ok = base64.b64decode(proof) == bytes(
            a ^ b for a, b in zip(client_key, signature))
        if not self.proof_ok:
            return self.refused + b'\r\n'
        server_key = self._hmac(b'wrong key' if self.forge_signature else salted, b'Server Key')
        verifier = self._hmac(server_key, auth_message)
        return self.continuation + _b64('v=' + _b64(verifier)).encode() + b'\r\n'
