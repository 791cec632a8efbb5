"""Migration script to add new fields to the users table for enhanced OAuth integration."""
import sqlalchemy as sa
from alembic import op as op
from sqlalchemy.dialects.postgresql import JSON as JSON

def upgrade() -> None: ...
def downgrade() -> None: ...
